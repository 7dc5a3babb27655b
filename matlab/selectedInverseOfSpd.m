function out = selectedInverseOfSpd(A, varargin)
%SELECTEDINVERSEOFSPD Entries of inv(A) for a sparse SPD matrix A, in A's own order.
%
%   Z = selectedInverseOfSpd(A)
%   Z = selectedInverseOfSpd(A, P)
%   v = selectedInverseOfSpd(A, 'diag')
%   c = selectedInverseOfSpd(A, P, 'pairs')
%   ... = selectedInverseOfSpd(..., 'strategy', s)
%
%   Factors A with a fill-reducing ordering (chol(A, 'lower', 'vector')), runs
%   kelmoraSel on the factor and maps the entries back to A's own order.
%
%   Z = selectedInverseOfSpd(A) is an n-by-n sparse matrix holding the lower
%   triangle of inv(A) on the closed pattern of the permuted factor, mapped
%   back; entries that the permutation moves above the diagonal are mirrored
%   below it. inv(A)(i, j) for i < j is Z(j, i).
%
%   With a k-by-2 matrix P of 1-based (row, column) positions of A, those
%   entries are computed as well; with 'pairs', only their values come back,
%   as a k-by-1 vector c with c(k) = inv(A)(P(k,1), P(k,2)).
%
%   v = selectedInverseOfSpd(A, 'diag') is diag(inv(A)) as a full column:
%   the marginal variances of a Gaussian with precision matrix A.
%
%   'strategy', s is passed to kelmoraSel (default 0: column lists, memory
%   that grows with the pattern; see help kelmoraSel).
%
%   A must be square, real and symmetric to rounding (relative 1e-12 in the
%   1-norm; the lower triangle is used) and positive definite; otherwise the
%   call ends in an error saying which.
%
%   Example, checked against the dense inverse:
%     A = gallery('poisson', 30);          % 900-by-900, sparse SPD
%     v = selectedInverseOfSpd(A, 'diag');
%     max(abs(v - diag(inv(full(A)))))     % about 1e-16
%
%   See also KELMORASEL, CHOL.

[P, mode, strategy] = parseArguments(varargin);
if ~ismatrix(A) || size(A, 1) ~= size(A, 2) || isempty(A) || ~isnumeric(A) || ~isreal(A)
    error('selectedInverseOfSpd:notSquare', ...
          'selectedInverseOfSpd: A must be a nonempty, square, real matrix.');
end
A = sparse(double(A));
n = size(A, 1);
asymmetry = norm(A - A', 1);
if ~(asymmetry <= 1e-12 * norm(A, 1))
    error('selectedInverseOfSpd:notSymmetric', ...
          'selectedInverseOfSpd: A is not symmetric (norm(A - A'', 1) = %g).', asymmetry);
end
[L, flag, p] = chol(tril(A) + tril(A, -1)', 'lower', 'vector');
if flag ~= 0
    error('selectedInverseOfSpd:notPositiveDefinite', ...
          'selectedInverseOfSpd: A is not positive definite (its Cholesky factorization fails at column %d).', flag);
end
q = zeros(1, n);
q(p) = 1:n;
P = floor(P + 0.5);
if any(P(:) < 1 | P(:) > n | ~isfinite(P(:)))
    error('selectedInverseOfSpd:pairOutOfRange', ...
          'selectedInverseOfSpd: every position in P must lie in 1..%d.', n);
end
Pq = [q(P(:, 1))', q(P(:, 2))'];
Zp = kelmoraSel(L, Pq, strategy);

switch mode
    case 'diag'
        out = zeros(n, 1);
        out(p) = full(diag(Zp));
    case 'pairs'
        out = full(Zp(sub2ind([n n], max(Pq, [], 2), min(Pq, [], 2))));
    otherwise
        [i, j, v] = find(Zp);
        r = p(i);
        c = p(j);
        out = sparse(max(r, c), min(r, c), v, n, n);
end
end

function [P, mode, strategy] = parseArguments(args)
P = zeros(0, 2);
mode = 'pattern';
strategy = 0;
k = 1;
if k <= numel(args) && isnumeric(args{k})
    P = double(args{k});
    if size(P, 2) ~= 2 || ~isreal(P)
        error('selectedInverseOfSpd:badPairs', ...
              'selectedInverseOfSpd: P must be a real k-by-2 matrix of (row, column) positions.');
    end
    k = k + 1;
end
while k <= numel(args)
    switch lower(args{k})
        case {'diag', 'pairs'}
            mode = lower(args{k});
            k = k + 1;
        case 'strategy'
            if k == numel(args)
                error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: ''strategy'' needs a value.');
            end
            strategy = args{k + 1};
            k = k + 2;
        otherwise
            error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: unknown option ''%s''.', args{k});
    end
end
if strcmp(mode, 'pairs') && isempty(P)
    error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: ''pairs'' needs the pair matrix P.');
end
end
