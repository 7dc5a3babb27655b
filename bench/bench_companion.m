function bench_companion ()
  % Two choices a user makes, measured on one GMRF. Observation variances diag(B*inv(Q)*B') of a GMRF on a 316 x 316 grid
  % (about 10^5 cells) with 3000 observations, each a bilinear interpolation of
  % four cells: selectedInverseOfSpd's 'combinations' against the same by pairs
  % of solves with one factor (timed on 200 observations, scaled to all), and
  % against its own 'diag' on the same Q. Best of three.
  side = 316;
  n = side^2;
  e = ones (side, 1);
  T = spdiags ([-e, 2 * e, -e], -1:1, side, side);
  Q = 0.01 * speye (n) + kron (speye (side), T) + kron (T, speye (side));
  rand ('seed', 3);
  k = 3000;
  x = 1 + (side - 2) * rand (k, 1);
  y = 1 + (side - 2) * rand (k, 1);
  fx = x - floor (x);
  fy = y - floor (y);
  cell = @(dx, dy) sub2ind ([side side], floor (y) + dy, floor (x) + dx);
  B = sparse (repmat ((1:k)', 4, 1), [cell(0, 0); cell(1, 0); cell(0, 1); cell(1, 1)], ...
              [(1 - fx) .* (1 - fy); fx .* (1 - fy); (1 - fx) .* fy; fx .* fy], k, n);

  combinations = best_time (@() selectedInverseOfSpd (Q, 'combinations', B));
  diagonal = best_time (@() selectedInverseOfSpd (Q, 'diag'));
  [L, ~, p] = chol (Q, 'lower', 'vector');
  Lt = L';
  some = 200;
  tic;
  for r = 1:some
    b = full (B(r, :))';
    z = zeros (n, 1);
    z(p) = Lt \ (L \ b(p));
    v = b' * z;
  end
  solves = toc / some * k;  % one pair of triangular solves per observation
  v = selectedInverseOfSpd (Q, 'combinations', B);
  printf ('\n== observation variances diag(B*inv(Q)*B'') of a GMRF, n = %d, %d observations, one thread\n', n, k);
  printf ('  combinations %.3f s; by solves about %.1f s (%.0fx slower); ''diag'' on the same Q %.3f s (combinations / diag %.2f)\n', ...
          combinations, solves, solves / combinations, diagonal, combinations / diagonal);
  printf ('  last checked variance: %.6g by combinations, %.6g by solves\n', v(some), b' * z);
  pairs_against_solves (L, solves / k);
end

% Random far-apart pairs inv(Q)(i, j) by kelmoraSel against one pair of solves
% per distinct column j, with the cost query's terms: where pairs stop paying.
function pairs_against_solves (L, solve)
  n = rows (L);
  printf ('  far-apart pairs: kelmoraSel(L, P, 0) against k pairs of solves (%.4f s each)\n', solve);
  printf ('    %6s %12s %12s %12s %14s\n', 'k', 'kelmoraSel', 'solves', 'ratio', 'terms');
  for k = [10 100 1000]
    rand ('seed', k);
    P = [randi(n, k, 1), randi(n, k, 1)];
    t = best_time (@() kelmoraSel (L, P, 0));
    c = kelmoraSel ('cost', L, P, 0);
    printf ('    %6d %10.3f s %10.3f s %12.2f %14.3g\n', k, t, k * solve, t / (k * solve), c(2));
  end
  c = kelmoraSel ('cost', L, 0);
  printf ('    %6d %10s %12s %12s %14.3g   (no pairs)\n', 0, '', '', '', c(2));
end
