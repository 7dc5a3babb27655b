function test_companion ()
  % selectedInverseOfSpd against inv(full(A)), in A's own order, for all its
  % outputs, on grid and random SPD matrices; and what it refuses.
  mats = test_matrices (3, 160);
  for k = 1:numel (mats)
    A = mats{k};
    n = rows (A);
    D = inv (full (A));
    scale = max (abs (D(:)));
    P = [randi(n, 25, 1), randi(n, 25, 1)];

    v = selectedInverseOfSpd (A, 'diag');
    assert (iscolumn (v) && ! issparse (v));
    assert (max (abs (v - diag (D))) < 1e-10 * scale);

    c = selectedInverseOfSpd (A, P, 'pairs');
    assert (max (abs (c - D(sub2ind ([n n], P(:, 1), P(:, 2))))) < 1e-10 * scale);

    for strategy = {0, 1}
      Z = selectedInverseOfSpd (A, P, 'strategy', strategy{1});
      assert (lower_inverse_error (Z, A) < 1e-10);
      % Every stored position of A and every pair holds its entry, below the
      % diagonal (an entry that is exactly zero is not stored).
      [i, j] = find (tril (A));
      i = [i; max(P, [], 2)];
      j = [j; min(P, [], 2)];
      at = sub2ind ([n n], i, j);
      assert (max (abs (full (Z(at)) - D(at))) < 1e-10 * scale);
      assert (all (spones (Z)(at) | D(at) == 0));
    end
    assert (isequal (selectedInverseOfSpd (A, P), selectedInverseOfSpd (A, P, 'strategy', 1)));
  end
  A = grid_laplacian (4, 4);
  expect_error (@() selectedInverseOfSpd(A + sparse(1, 2, 1, 16, 16)), 'selectedInverseOfSpd:notSymmetric', '');
  expect_error (@() selectedInverseOfSpd(A - 5 * speye(16)), 'selectedInverseOfSpd:notPositiveDefinite', '');
  expect_error (@() selectedInverseOfSpd(A, [17 1], 'pairs'), 'selectedInverseOfSpd:pairOutOfRange', '');
  % The largest double below 0.5 rounds to 0 (floor(x + 0.5) would give 1);
  % 16.5 rounds up to 17, 1.4999999999999998 down to 1.
  expect_error (@() selectedInverseOfSpd(A, [0.49999999999999994 1], 'pairs'), 'selectedInverseOfSpd:pairOutOfRange', '');
  expect_error (@() selectedInverseOfSpd(A, [16.5 1], 'pairs'), 'selectedInverseOfSpd:pairOutOfRange', '');
  assert (isequal (selectedInverseOfSpd (A, [16.499999999999996 1.4999999999999998], 'pairs'), ...
                   selectedInverseOfSpd (A, [16 1], 'pairs')));
  expect_error (@() selectedInverseOfSpd(A, 'pairs'), 'selectedInverseOfSpd:badOption', '');
  expect_error (@() selectedInverseOfSpd(ones(3, 2)), 'selectedInverseOfSpd:notSquare', '');
  printf ('test_companion: passed\n');
end
