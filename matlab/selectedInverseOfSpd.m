function out = selectedInverseOfSpd(A, varargin)
%SELECTEDINVERSEOFSPD Entries of inv(A) for a sparse SPD matrix A, in A's own order.
%
%   Z = selectedInverseOfSpd(A)
%   Z = selectedInverseOfSpd(A, P)
%   v = selectedInverseOfSpd(A, 'diag')
%   c = selectedInverseOfSpd(A, P, 'pairs')
%   v = selectedInverseOfSpd(A, 'combinations', B)
%   Zb = selectedInverseOfSpd(A, 'blocks', sizes)
%   v = selectedInverseOfSpd(A, 'diag', 'constraints', C)
%   d = selectedInverseOfSpd(A, 'logdet')
%   t = selectedInverseOfSpd(A, 'trace', B)
%   cost = selectedInverseOfSpd(A, ..., 'cost')
%   ... = selectedInverseOfSpd(..., 'ordering', o)
%   ... = selectedInverseOfSpd(..., 'factor', {L, p})
%   ... = selectedInverseOfSpd(..., 'strategy', s)
%   ... = selectedInverseOfSpd(..., 'threads', t)
%   ... = selectedInverseOfSpd(..., 'arithmetic', a)
%
%   Factors A with a fill-reducing ordering, runs kelmoraSel on the factor and
%   maps the entries back to A's own order. Each form below gives, to
%   rounding, what its dense expression gives, without ever forming inv(A).
%
%   Z = selectedInverseOfSpd(A) is an n-by-n sparse matrix holding the lower
%   triangle of inv(A) on the closed pattern of the permuted factor, mapped
%   back; entries that the permutation moves above the diagonal are mirrored
%   below it. Z(i, j) = Si(i, j) for the stored positions i >= j, where
%   Si = inv(full(A)); inv(A)(i, j) for i < j is Z(j, i).
%
%   With a k-by-2 matrix P of 1-based (row, column) positions of A, those
%   entries are computed as well. With 'pairs', only their values come back:
%   c(k) = Si(P(k,1), P(k,2)).
%
%   'diag': v = diag(Si), the marginal variances of a Gaussian with
%   precision matrix A.
%
%   'combinations', B: v = diag(B*Si*B') for a sparse B with n columns, the
%   variances of the linear combinations B*x (observation variances; with
%   A = X'*X and B = X, the leverages of a least-squares design X). This needs
%   inv(A) on the pattern of B'*B, not only on L's pattern: the positions that
%   a call on L alone never computes would read as 0 and give a wrong answer.
%   This form orders on the pattern of A + B'*B, so that the closure adds
%   little, and requests exactly the positions it needs.
%
%   'blocks', sizes: the diagonal blocks of inv(A) for consecutive index
%   blocks of the given sizes, from index 1: block b is Si(r, r) with
%   r = s(b)+1 : s(b)+sizes(b), s = cumsum([0 sizes]). Equal sizes m give an
%   m-by-m-by-numel(sizes) array, unequal sizes a cell array. For banded and
%   Kalman-style matrices, 'ordering', 'natural' is usually fastest.
%
%   'constraints', C with 'diag': the marginal variances under the linear
%   constraints C*x = 0 (k-by-n, full row rank), as for an intrinsic GMRF with
%   a sum-to-zero constraint: v = diag(Si - W*inv(C*W)*W') with W = Si*C',
%   computed by k pairs of solves with the factor. A C without full row rank
%   is refused.
%
%   'logdet': d = log(det(A)), from the factor's diagonal (2*sum(log(diag(L)))),
%   without overflow for large n; no inverse is computed.
%
%   'trace', B: t = trace(Si*B) for a sparse symmetric B of order n, the term
%   tr(inv(Q)*dQ/dtheta) of a GMRF likelihood's gradient. It needs inv(A) on
%   B's pattern alone, which it requests (and orders on A + B's pattern).
%
%   'cost': the symbolic work alone, with no numeric work: a struct with
%   fields entries (the closed pattern's entry count, that is nnz of the
%   result kelmoraSel would return) and terms (the multiply-subtract terms of
%   the recursion, which its time grows with). Use it to predict a call, or
%   to choose solves instead: k far-apart pairs can cost more than k pairs of
%   solves with the factor.
%
%   'ordering', o: 'amd' (the default: amd of A's pattern, or of A + B'*B for
%   'combinations'), 'natural', or a permutation vector of 1..n.
%
%   'factor', {L, p}: reuse a factor [L, ~, p] = chol(A, 'lower', 'vector')
%   that you already have (so that L*L' = A(p, p)); A is then not factored
%   again, which pays off for repeated queries on the same A. L*L'*x is
%   compared with A(p, p)*x for one vector x, at the cost of a few products
%   with L, and a factor of another matrix is refused.
%
%   'strategy', s is passed to kelmoraSel (default 0: column lists, memory
%   that grows with the pattern; see help kelmoraSel).
%
%   'threads', t: kelmoraSel computes on t threads for this call (0: one per
%   CPU the session may run on, and never more than those; default: what
%   KELMORA_NUM_THREADS says, else 1). The
%   result is the same, bit for bit, for every t.
%
%   'arithmetic', a: 'exact' (the default, or what KELMORA_ARITHMETIC says)
%   or 'scaled', which scales each entry of L by its column's reciprocal
%   diagonal first and then rounds one multiply per term instead of two:
%   faster on large 3-D problems, as accurate, and with bits of its own that
%   are also the same for every t and on every machine (see help kelmoraSel).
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

opts = parseArguments(varargin);
A = checkMatrix(A);
n = size(A, 1);
P = wantedPositions(opts, n);
[L, p] = factorFor(A, opts);
q = zeros(1, n);
q(p) = 1:n;
Pq = [reshape(q(P(:, 1)), [], 1), reshape(q(P(:, 2)), [], 1)];

if ~isempty(opts.threads)
    previous = getenv('KELMORA_NUM_THREADS');
    setenv('KELMORA_NUM_THREADS', sprintf('%d', opts.threads));
    restore = onCleanup(@() setenv('KELMORA_NUM_THREADS', previous));
end
if ~isempty(opts.arithmetic)
    previousArithmetic = getenv('KELMORA_ARITHMETIC');
    setenv('KELMORA_ARITHMETIC', opts.arithmetic);
    restoreArithmetic = onCleanup(@() setenv('KELMORA_ARITHMETIC', previousArithmetic));
end
if strcmp(opts.mode, 'logdet') && ~opts.cost
    out = 2 * sum(log(full(diag(L))));
    return
end
if opts.cost
    c = kelmoraSel('cost', L, Pq, opts.strategy);
    out = struct('entries', c(1), 'terms', c(2));
    return
end
Zp = kelmoraSel(L, Pq, opts.strategy);

switch opts.mode
    case 'diag'
        out = zeros(n, 1);
        out(p) = full(diag(Zp));
        if ~isempty(opts.constraints)
            out = out - constraintCorrection(L, p, opts.constraints);
        end
    case 'pairs'
        out = valuesAt(Zp, q, P(:, 1), P(:, 2));
    case 'combinations'
        B = opts.combinations;
        Si = sparse(P(:, 1), P(:, 2), valuesAt(Zp, q, P(:, 1), P(:, 2)), n, n);
        Si = Si + tril(Si, -1)';
        out = full(sum((B * Si) .* B, 2));
    case 'blocks'
        out = cutBlocks(Zp, q, opts.blocks);
    case 'trace'
        % B symmetric: each entry below the diagonal stands for two.
        [i, j, b] = find(tril(opts.trace));
        out = sum(valuesAt(Zp, q, i, j) .* b .* (1 + (i ~= j)));
    otherwise
        [i, j, v] = find(Zp);
        r = p(i);
        c = p(j);
        out = sparse(max(r, c), min(r, c), v, n, n);
end
end

function A = checkMatrix(A)
if ~ismatrix(A) || size(A, 1) ~= size(A, 2) || isempty(A) || ~isnumeric(A) || ~isreal(A)
    error('selectedInverseOfSpd:notSquare', ...
          'selectedInverseOfSpd: A must be a nonempty, square, real matrix.');
end
A = sparse(double(A));
% Before the symmetry test: norm skips NaN, and inf <= 1e-12 * inf holds.
[i, j, v] = find(A);
bad = find(~isfinite(v), 1);
if ~isempty(bad)
    error('selectedInverseOfSpd:notFinite', ...
          'selectedInverseOfSpd: A has a non-finite entry, %g, at (%d, %d); expected finite values.', ...
          v(bad), i(bad), j(bad));
end
asymmetry = norm(A - A', 1);
if ~(asymmetry <= 1e-12 * norm(A, 1))
    error('selectedInverseOfSpd:notSymmetric', ...
          'selectedInverseOfSpd: A is not symmetric (norm(A - A'', 1) = %g).', asymmetry);
end
A = tril(A) + tril(A, -1)';
end

% The positions of inv(A) that the mode needs, in A's order, row >= column.
function P = wantedPositions(opts, n)
switch opts.mode
    case 'logdet'
        P = zeros(0, 2);
    case 'trace'
        B = opts.trace;
        if ~isnumeric(B) || ~isequal(size(B), [n n]) || ~isreal(B) || ~all(isfinite(nonzeros(B))) || ...
                ~(norm(sparse(B) - sparse(B)', 1) <= 1e-12 * norm(sparse(B), 1))
            error('selectedInverseOfSpd:badTrace', ...
                  'selectedInverseOfSpd: B must be a real, finite, symmetric %d-by-%d matrix.', n, n);
        end
        [i, j] = find(tril(sparse(B)));
        P = [i, j];
    case 'combinations'
        if size(opts.combinations, 2) ~= n
            error('selectedInverseOfSpd:badCombinations', ...
                  'selectedInverseOfSpd: B must have n = %d columns, not %d.', n, size(opts.combinations, 2));
        end
        B = opts.combinations;
        if ~isnumeric(B) || ~isreal(B) || ~all(isfinite(nonzeros(B)))
            error('selectedInverseOfSpd:badCombinations', ...
                  'selectedInverseOfSpd: B must be real and finite.');
        end
        [i, j] = find(tril(spones(opts.combinations)' * spones(opts.combinations)));
        P = [i, j];
    case 'blocks'
        sizes = opts.blocks(:)';
        if isempty(sizes) || any(sizes < 1 | sizes ~= fix(sizes)) || sum(sizes) > n
            error('selectedInverseOfSpd:badBlocks', ...
                  'selectedInverseOfSpd: block sizes must be positive integers adding up to at most n = %d.', n);
        end
        P = zeros(sum(sizes .* (sizes + 1) / 2), 2);
        k = 0;
        first = 0;
        for m = sizes
            [i, j] = find(tril(ones(m)));
            P(k + (1:numel(i)), :) = first + [i, j];
            k = k + numel(i);
            first = first + m;
        end
    otherwise
        % The nearest integer, halves upward, for every double: floor(P + 0.5)
        % would round the sum first (0.49999999999999994 + 0.5 is 1).
        P = floor(opts.P);
        P = P + (opts.P - P >= 0.5);
        if any(P(:) < 1 | P(:) > n | ~isfinite(P(:)))
            error('selectedInverseOfSpd:pairOutOfRange', ...
                  'selectedInverseOfSpd: every position in P must lie in 1..%d.', n);
        end
end
end

% L with L*L' = A(p, p): the caller's factor, or a new one in the chosen order.
function [L, p] = factorFor(A, opts)
n = size(A, 1);
if ~isempty(opts.factor)
    if ~iscell(opts.factor) || numel(opts.factor) ~= 2
        error('selectedInverseOfSpd:badFactor', 'selectedInverseOfSpd: ''factor'' takes {L, p}.');
    end
    [L, p] = opts.factor{:};
    if ~issparse(L) || ~isequal(size(L), [n n])
        error('selectedInverseOfSpd:badFactor', ...
              'selectedInverseOfSpd: the factor L must be a sparse %d-by-%d matrix.', n, n);
    end
    p = checkPermutation(p, n, 'factor');
    checkFactorOf(A, L, p);
    return
end
if ischar(opts.ordering)
    switch lower(opts.ordering)
        case 'amd'
            pattern = spones(A);
            if strcmp(opts.mode, 'combinations')
                B = spones(opts.combinations);
                pattern = pattern + B' * B;
            elseif strcmp(opts.mode, 'trace')
                pattern = pattern + spones(sparse(opts.trace));
            end
            p = amd(pattern);
        case 'natural'
            p = 1:n;
        otherwise
            error('selectedInverseOfSpd:badOrdering', ...
                  'selectedInverseOfSpd: ''ordering'' is ''amd'', ''natural'' or a permutation vector, not ''%s''.', ...
                  opts.ordering);
    end
else
    p = checkPermutation(opts.ordering, n, 'ordering');
end
[L, flag] = chol(A(p, p), 'lower');
if flag ~= 0
    error('selectedInverseOfSpd:notPositiveDefinite', ...
          'selectedInverseOfSpd: A is not positive definite (its Cholesky factorization fails at column %d).', flag);
end
end

% A factor given for A must be one: L*L'*x against A(p, p)*x for one fixed x,
% in O(nnz(L)), catches a factor of another matrix (of A + I, say) whatever
% its pattern; rounding alone stays far below the bound.
function checkFactorOf(A, L, p)
n = size(A, 1);
x = sin(1:n)';
Ap = A(p, p);
mismatch = norm(L * (L' * x) - Ap * x, inf) / (norm(A, 1) * norm(x, inf));
if ~isreal(L) || ~(mismatch <= 1e-8)
    error('selectedInverseOfSpd:badFactor', ...
          'selectedInverseOfSpd: the factor is not one of A: L*L'' differs from A(p, p) by %g relative to norm(A, 1).', ...
          mismatch);
end
end

function p = checkPermutation(p, n, what)
p = double(p(:))';
if numel(p) ~= n || ~isequal(sort(p), 1:n)
    error('selectedInverseOfSpd:badPermutation', ...
          'selectedInverseOfSpd: the permutation of ''%s'' must hold each of 1..%d once.', what, n);
end
end

% inv(A)(i, j) for each pair, from the permuted result's lower triangle.
function v = valuesAt(Zp, q, i, j)
n = size(Zp, 1);
qi = reshape(q(i), [], 1);
qj = reshape(q(j), [], 1);
v = full(Zp(sub2ind([n n], max(qi, qj), min(qi, qj))));
v = reshape(v, [], 1);
end

% diag(W*inv(C*W)*W') with W = inv(A)*C', by solves with the factor.
function d = constraintCorrection(L, p, C)
n = size(L, 1);
if size(C, 2) ~= n
    error('selectedInverseOfSpd:badConstraints', ...
          'selectedInverseOfSpd: C must have n = %d columns, not %d.', n, size(C, 2));
end
if ~isnumeric(C) || ~isreal(C) || ~all(isfinite(nonzeros(C)))
    error('selectedInverseOfSpd:badConstraints', 'selectedInverseOfSpd: C must be real and finite.');
end
W = zeros(n, size(C, 1));
W(p, :) = L' \ (L \ full(C(:, p))');
% C*W = C*inv(A)*C' is positive definite exactly when C has full row rank.
G = full(C * W);
[~, flag] = chol((G + G') / 2);
if flag ~= 0 || rcond(G) < size(G, 1) * eps
    error('selectedInverseOfSpd:badConstraints', ...
          'selectedInverseOfSpd: C must have full row rank; C*inv(A)*C'' is singular.');
end
d = sum((W / G) .* W, 2);
end

function blocks = cutBlocks(Zp, q, sizes)
sizes = sizes(:)';
parts = cell(1, numel(sizes));
first = 0;
for b = 1:numel(sizes)
    m = sizes(b);
    [i, j] = ndgrid(first + (1:m));
    parts{b} = reshape(valuesAt(Zp, q, i(:), j(:)), m, m);
    first = first + m;
end
if all(sizes == sizes(1))
    blocks = cat(3, parts{:});
else
    blocks = parts;
end
end

function opts = parseArguments(args)
opts = struct('P', zeros(0, 2), 'mode', 'pattern', 'strategy', 0, 'cost', false, 'combinations', [], ...
              'blocks', [], 'constraints', [], 'factor', [], 'ordering', 'amd', 'threads', [], 'trace', [], ...
              'arithmetic', '');
k = 1;
if k <= numel(args) && isnumeric(args{k})
    opts.P = double(args{k});
    if size(opts.P, 2) ~= 2 || ~isreal(opts.P)
        error('selectedInverseOfSpd:badPairs', ...
              'selectedInverseOfSpd: P must be a real k-by-2 matrix of (row, column) positions.');
    end
    k = k + 1;
end
modes = {};
while k <= numel(args)
    if ~ischar(args{k})
        error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: options are names; argument %d is not.', k + 1);
    end
    name = lower(args{k});
    switch name
        case {'diag', 'pairs', 'logdet'}
            modes{end + 1} = name;
            k = k + 1;
        case 'cost'
            opts.cost = true;
            k = k + 1;
        case {'strategy', 'combinations', 'blocks', 'constraints', 'factor', 'ordering', 'threads', 'trace', ...
              'arithmetic'}
            if k == numel(args)
                error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: ''%s'' needs a value.', name);
            end
            opts.(name) = args{k + 1};
            if any(strcmp(name, {'combinations', 'blocks', 'trace'}))
                modes{end + 1} = name;
            end
            k = k + 2;
        otherwise
            error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: unknown option ''%s''.', args{k});
    end
end
t = opts.threads;
if ~isempty(t) && ~(isnumeric(t) && isreal(t) && isscalar(t) && t >= 0 && t <= 1024 && t == floor(t))
    error('selectedInverseOfSpd:badOption', ...
          'selectedInverseOfSpd: ''threads'' is a whole number from 0 to 1024 (0: one per hardware thread).');
end
a = opts.arithmetic;
if ~(ischar(a) && any(strcmp(a, {'', 'exact', 'scaled'})))
    error('selectedInverseOfSpd:badOption', ...
          'selectedInverseOfSpd: ''arithmetic'' is ''exact'' or ''scaled''.');
end
if numel(modes) > 1
    error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: choose one of ''%s'' and ''%s''.', ...
          modes{1}, modes{2});
end
if ~isempty(modes)
    opts.mode = modes{1};
end
if strcmp(opts.mode, 'pairs') && isempty(opts.P)
    error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: ''pairs'' needs the pair matrix P.');
end
if ~isempty(opts.constraints) && ~strcmp(opts.mode, 'diag')
    error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: ''constraints'' goes with ''diag''.');
end
if ~isempty(opts.factor) && ~(ischar(opts.ordering) && strcmpi(opts.ordering, 'amd'))
    error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: give ''factor'' or ''ordering'', not both.');
end
if ~isempty(opts.P) && any(strcmp(opts.mode, {'combinations', 'blocks', 'logdet', 'trace'}))
    error('selectedInverseOfSpd:badOption', 'selectedInverseOfSpd: ''%s'' takes no pair matrix P.', opts.mode);
end
end

%!test
%! A = gallery ("poisson", 10);
%! D = inv (full (A));
%! assert (selectedInverseOfSpd (A, "diag"), diag (D), 1e-12);
%! P = [1 100; 57 3];
%! assert (selectedInverseOfSpd (A, P, "pairs"), [D(1, 100); D(57, 3)], 1e-12);

%!error <not symmetric> selectedInverseOfSpd (sparse ([1 2; 0 1]))
%!error <not positive definite> selectedInverseOfSpd (-speye (3))
