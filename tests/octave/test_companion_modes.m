function test_companion_modes ()
  % Each mode of selectedInverseOfSpd as one row of a table, against its dense
  % expression with inv(full(A)); the cost query against the closed pattern's
  % real size; and the refusals of the modes' arguments.
  rand ('seed', 11);
  randn ('seed', 11);
  A = grid_laplacian (14, 13) + 0.1 * speye (182);
  n = rows (A);
  S = inv (full (A));
  B = sprandn (40, n, 0.02) + sparse (1:40, randi (n, 40, 1), 1, 40, n);
  X = sprandn (300, 60, 0.05) + [speye(60); sparse(240, 60)];
  C = [ones(1, n); sparse(1, 1:2:n, 1, 1, n)];
  W = S * C';
  [Lf, ~, pf] = chol (A, 'lower', 'vector');
  P = [randi(n, 30, 1), randi(n, 30, 1)];
  perm = randperm (n);
  blockAt = @(M, r) M(r, r);
  cases = {
    'combinations', @() selectedInverseOfSpd(A, 'combinations', B), full(diag(B * S * B'))
    'leverages', @() selectedInverseOfSpd(X' * X, 'combinations', X), full(diag(X * inv(full(X' * X)) * X'))
    'blocks, equal sizes', @() selectedInverseOfSpd(A, 'blocks', [14 14 14]), ...
        cat(3, blockAt(S, 1:14), blockAt(S, 15:28), blockAt(S, 29:42))
    'blocks, unequal sizes', @() selectedInverseOfSpd(A, 'blocks', [3 20 1]), ...
        {blockAt(S, 1:3), blockAt(S, 4:23), blockAt(S, 24)}
    'factor reuse', @() selectedInverseOfSpd(A, 'diag', 'factor', {Lf, pf}), diag(S)
    'natural ordering', @() selectedInverseOfSpd(A, P, 'pairs', 'ordering', 'natural'), S(sub2ind([n n], P(:, 1), P(:, 2)))
    'permutation ordering', @() selectedInverseOfSpd(A, 'diag', 'ordering', perm), diag(S)
    'constraints', @() selectedInverseOfSpd(A, 'diag', 'constraints', C), diag(S - W * inv(C * W) * W')
    'pairs', @() selectedInverseOfSpd(A, P, 'pairs'), S(sub2ind([n n], P(:, 1), P(:, 2)))
  };
  for k = 1:rows (cases)
    got = cases{k, 2} ();
    expected = cases{k, 3};
    if iscell (expected)
      assert (iscell (got) && numel (got) == numel (expected), cases{k, 1});
      for b = 1:numel (expected)
        assert (max (abs (got{b}(:) - expected{b}(:))) < 1e-12 * max (abs (S(:))), cases{k, 1});
      end
    else
      assert (isequal (size (got), size (expected)), cases{k, 1});
      assert (max (abs (got(:) - expected(:))) < 1e-12 * max (abs (expected(:))), cases{k, 1});
    end
  end

  % The log-determinant and the gradient's trace term, against dense ones.
  d = selectedInverseOfSpd (A, 'logdet');
  assert (abs (d - sum (log (eig (full (A))))) < 1e-12 * abs (d));
  rand ('seed', 3);
  Bt = sprandsym (n, 0.05) + speye (n);
  t = trace (S * full (Bt));
  assert (abs (selectedInverseOfSpd (A, 'trace', Bt) - t) < 1e-11 * abs (t));
  assert (abs (selectedInverseOfSpd (A, 'trace', Bt, 'ordering', 'natural') - t) < 1e-11 * abs (t));
  expect_error (@() selectedInverseOfSpd (A, 'trace', sparse (1, 2, 1, n, n)), 'selectedInverseOfSpd:badTrace', ...
                sprintf ('selectedInverseOfSpd: B must be a real, finite, symmetric %d-by-%d matrix.', n, n));
  expect_error (@() selectedInverseOfSpd (A, [1 1], 'logdet'), 'selectedInverseOfSpd:badOption', '');

  % L's pattern alone misses positions of B'*B: read as 0, they give a wrong
  % answer for the same B, which is why 'combinations' requests them.
  Z = selectedInverseOfSpd (A);
  Zs = Z + tril (Z, -1)';
  naive = full (sum ((B * Zs) .* B, 2));
  exact = full (diag (B * S * B'));
  assert (max (abs (naive - exact) ./ exact) > 1e-3);

  % The cost query: the closed pattern's entries and the recursion's terms,
  % as the call itself would have them.
  [L, ~, p] = chol (A, 'lower', 'vector');
  q(p) = 1:n;
  Pq = [q(P(:, 1))', q(P(:, 2))'];
  cost = selectedInverseOfSpd (A, P, 'cost', 'factor', {L, p});
  Zq = kelmoraSel (L, Pq, 0);
  terms = sum (full (sum (spones (Zq), 1)) .* (full (sum (spones (L), 1)) - 1));
  assert (cost.entries, nnz (Zq));
  assert (cost.terms, terms);
  counts = full (sum (spones (L), 1));
  assert (kelmoraSel ('cost', L), [nnz(L), sum(counts .* (counts - 1))]);

  expect_error (@() selectedInverseOfSpd (A, 'combinations', B(:, 1:10)), 'selectedInverseOfSpd:badCombinations', '');
  expect_error (@() selectedInverseOfSpd (A, 'blocks', [100 100]), 'selectedInverseOfSpd:badBlocks', '');
  expect_error (@() selectedInverseOfSpd (A, 'ordering', [1 1 2]), 'selectedInverseOfSpd:badPermutation', '');
  expect_error (@() selectedInverseOfSpd (A, 'ordering', 'metis'), 'selectedInverseOfSpd:badOrdering', '');
  expect_error (@() selectedInverseOfSpd (A, 'constraints', C), 'selectedInverseOfSpd:badOption', '');
  expect_error (@() selectedInverseOfSpd (A, 'diag', 'blocks', 3), 'selectedInverseOfSpd:badOption', '');
  expect_error (@() selectedInverseOfSpd (A, 'diag', 'factor', {L}), 'selectedInverseOfSpd:badFactor', '');
  % What once returned a wrong answer as success.
  [Lshift, ~, pshift] = chol (A + speye (n), 'lower', 'vector');
  expect_error (@() selectedInverseOfSpd (A, 'diag', 'factor', {Lshift, pshift}), 'selectedInverseOfSpd:badFactor', '');
  expect_error (@() selectedInverseOfSpd (A, 'diag', 'factor', {L, p(end:-1:1)}), 'selectedInverseOfSpd:badFactor', '');
  expect_error (@() selectedInverseOfSpd (A, 'combinations', B * 1i), 'selectedInverseOfSpd:badCombinations', ...
                'selectedInverseOfSpd: B must be real and finite.');
  expect_error (@() selectedInverseOfSpd (A, 'diag', 'constraints', [C; 2 * C]), 'selectedInverseOfSpd:badConstraints', ...
                'selectedInverseOfSpd: C must have full row rank; C*inv(A)*C'' is singular.');
  expect_error (@() selectedInverseOfSpd (A, 'diag', 'constraints', C * NaN), 'selectedInverseOfSpd:badConstraints', ...
                'selectedInverseOfSpd: C must be real and finite.');
  for bad = [NaN, Inf, -Inf]
    Ab = A;
    Ab(2, 1) = bad;   % below the diagonal alone: an infinity once passed as symmetric
    expect_error (@() selectedInverseOfSpd (Ab, 'diag'), 'selectedInverseOfSpd:notFinite', ...
                  sprintf ('selectedInverseOfSpd: A has a non-finite entry, %g, at (2, 1); expected finite values.', bad));
  end
  printf ('test_companion_modes: passed\n');
end
