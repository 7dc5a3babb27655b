function Z = kelmoraSel(varargin)
%KELMORASEL Selected entries of inv(A) from the sparse Cholesky factor of A.
%
%   Z = kelmoraSel(L)
%   Z = kelmoraSel(L, P)
%   Z = kelmoraSel(L, s)
%   Z = kelmoraSel(L, P, s)
%   c = kelmoraSel('cost', ...)
%   v = kelmoraSel('version')
%
%   L is the sparse lower-triangular Cholesky factor of a symmetric positive
%   definite matrix A = L*L', as chol(A, 'lower') returns it. Z is an n-by-n
%   sparse matrix holding the lower triangle of inv(A) on the closed pattern:
%   every position of L, every position asked for in P, and every position the
%   recursion needs to compute those. inv(A) is symmetric, so for i < j its
%   entry (i, j) is Z(j, i); Z holds nothing above its diagonal. Entries are
%   exact to rounding and the same, bit for bit, on every run.
%
%   P is a k-by-2 matrix of (row, column) positions of inv(A) to compute as
%   well (k may be 0). They are rounded to the nearest integer, halves upward;
%   a pair above the diagonal is taken as its mirror below it. Repeats and
%   positions already in L add nothing.
%
%   s chooses how the pattern is closed; the result is the same either way.
%     absent or s > 0   a triangle bitmap: fastest, but it takes n*(n+1)/16
%                       bytes whatever the pattern (625 MB for n = 100000).
%                       When those bytes cannot be had, the column lists
%                       serve instead, with the same result.
%     s <= 0 (or NaN)   column lists: memory that grows with the pattern only.
%                       Choose 0 for large n.
%
%   c = kelmoraSel('cost', L, ...), with the arguments of any call above, does
%   the symbolic work alone and returns c = [entries, terms]: the closed
%   pattern's entry count (nnz of the result) and the recursion's
%   multiply-subtract terms, which the time of the call grows with. Far-apart
%   pairs add fill: compare with pairs of solves with L before asking for many.
%
%   v = kelmoraSel('version') returns the module's version as a string, such
%   as '1.2.3'.
%
%   Time and memory: the time grows with the terms that 'cost' reports, as
%   the time of chol grows with its flops; the result takes 16 bytes per
%   entry (a row index and a value), and the call's working arrays grow with
%   the pattern as well.
%
%   Upper factors and LDL': chol(A) returns the upper factor R = L'; pass R'
%   or use chol(A, 'lower'). For an LDL' factorization A = L1*D*L1' with D > 0
%   diagonal (Octave has no ldl), the Cholesky factor is
%   L1 * spdiags(sqrt(diag(D)), 0, n, n). Never pass the unit-lower L1 itself:
%   it cannot be told from a true Cholesky factor, which may have a unit
%   diagonal too, and the result is then the inverse of L1*L1', not of A.
%
%   Fill-reducing permutation: with [L, ~, p] = chol(A, 'lower', 'vector'),
%   L*L' = A(p, p), so entry (i, j) of inv(A) is entry (q(i), q(j)) of the
%   result, where q(p) = 1:n; mirror it when q(i) < q(j). Example, the
%   marginal variances diag(inv(A)) in A's own order:
%
%     [L, flag, p] = chol(A, 'lower', 'vector');   % flag 0: A is SPD
%     Z = kelmoraSel(L, 0);
%     v = zeros(n, 1);
%     v(p) = full(diag(Z));
%
%   and a few covariances inv(A)(i, j), in A's order:
%
%     q(p) = 1:n;
%     Z = kelmoraSel(L, [q(i(:)); q(j(:))]', 0);
%     c = full(Z(sub2ind([n n], max(q(i), q(j)), min(q(i), q(j)))));
%
%   Threads: the environment variable KELMORA_NUM_THREADS, read at every
%   call, sets how many threads compute the numbers: unset or 1 is the
%   calling thread alone (the default), a number t that many, 0 one per CPU
%   that Octave or MATLAB may run on (its affinity, as taskset sets it); a t
%   above those CPUs is cut to them. For example
%   setenv('KELMORA_NUM_THREADS', '8'). The
%   result does not depend on the count: it is the same, bit for bit, for
%   every t. The threads start and end within the call; a small problem runs
%   on the calling thread alone. Any other value is refused with the error
%   "kelmoraSel:threads".
%
%   Octave copies the result once more as the call returns, into memory of
%   its own that glibc backs with ordinary pages unless asked otherwise: an
%   Octave started with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 in its
%   environment (Linux, glibc 2.35 or later) makes that copy, and so a call
%   on threads, faster.
%
%   Arithmetic: the environment variable KELMORA_ARITHMETIC, read at every
%   call, sets how each term of the recursion rounds. Unset, empty or
%   'exact' (the default): (Z(g,r)*L(g,i))*(1/d), two rounded multiplies.
%   'scaled': Z(g,r)*(L(g,i)*(1/d)), with L's entry scaled by its column's
%   reciprocal diagonal d first, so one rounded multiply per term and one
%   rounding fewer: faster where dense supernodes dominate (large 3-D
%   problems), about as accurate, but other bits than the exact arithmetic's.
%   Each is the same, bit for bit, on every thread count and every machine.
%   Any other value is refused with the error "kelmoraSel:arithmetic".
%
%   Ctrl-C stops a long call within a fraction of a second: it ends with the
%   error "kelmoraSel:interrupted" ("kelmoraSel: interrupted") and leaves the
%   session as it was.
%
%   Refused, with an error "MATLAB:kelmoraPick:rhs" that says what is wrong:
%   more than three inputs or none; a first input that is not a square,
%   nonempty, real sparse double matrix; a factor that is not lower triangular
%   with its diagonal stored first and rows ascending in every column; pairs
%   that are not a full real double k-by-2 matrix, not finite, or outside
%   1..n; a last input that is not a real double scalar. More than one output
%   gives "MATLAB:kelmoraPick:lhs". Running out of memory gives "MATLAB:nomem";
%   when it runs out while the bitmap is held, the message gives the bitmap's
%   size.
%
%   Build the MEX file with build_kelmoraSel.
%
%   See also CHOL, INV.

% This file holds the help text; the computation is in the MEX file of the
% same name, which takes precedence over it once built.
error('MATLAB:kelmoraPick:notBuilt', ...
      'kelmoraSel has not been built for this host: run build_kelmoraSel first.');
end

%!shared A, L, D, n
%! A = gallery ("poisson", 9);
%! L = chol (A, "lower");
%! D = inv (full (A));
%! n = rows (A);

%!test
%! Z = kelmoraSel (L);
%! [i, j, v] = find (Z);
%! assert (all (i >= j));
%! assert (v, D(sub2ind ([n n], i, j)), 1e-12);

%!test
%! P = [n 1; 3 40; 7 7];
%! Z = kelmoraSel (L, P);
%! assert (full (Z(n, 1)), D(n, 1), 1e-12);
%! assert (full (Z(40, 3)), D(40, 3), 1e-12);
%! assert (isequal (Z, kelmoraSel (L, P, 0)));

%!test
%! assert (isequal (kelmoraSel (L, zeros (0, 2)), kelmoraSel (L)));

%!error <No more than tree input arguments allowed> kelmoraSel (L, 1, 2, 3)
%!error <First input argument shoul be a nonempty sparse matrix> kelmoraSel (full (L))
%!error <Last input agrument must be a scalar> kelmoraSel (L, [1 1], [1 2])
%!error <Requested pair 1 has row 82> kelmoraSel (L, [82 1])
