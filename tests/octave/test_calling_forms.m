function test_calling_forms ()
  % The four calling forms, the result against inv(full(A)), and the strategies.
  A = grid_laplacian (9, 8);
  L = chol (A, 'lower');
  n = rows (A);

  Z = kelmoraSel (L);
  assert (issparse (Z) && isreal (Z) && isequal (size (Z), [n n]));
  assert (isequal (spones (Z), spones (L)));      % L's pattern, already closed
  assert (lower_inverse_error (Z, A) < 1e-12);

  % No output requested still returns the result, as ans.
  kelmoraSel (L);
  assert (isequal (ans, Z));

  % A 0-by-2 pair matrix adds nothing; a 1-by-2 matrix is one pair, not a strategy.
  assert (isequal (kelmoraSel (L, zeros (0, 2)), Z));
  assert (isequal (kelmoraSel (L, zeros (0, 2), 0), Z));
  far = [n, 1];
  Zp = kelmoraSel (L, far);
  assert (Zp(n, 1) != 0 && nnz (Zp) > nnz (Z));
  assert (isequal (Zp, kelmoraSel (L, far, 1)));
  assert (lower_inverse_error (Zp, A) < 1e-12);

  % A pair above the diagonal is its mirror; rounding is to the nearest, halves up.
  assert (isequal (kelmoraSel (L, [1, n]), Zp));
  assert (isequal (kelmoraSel (L, [n - 0.5, 1.4999]), Zp));

  % Strategies: 1, 0.5 and none use the bitmap; 0, -3 and NaN the column lists.
  pairs = [n 1; 40 3; 5 60; 17 17; 40 3];
  Zb = kelmoraSel (L, pairs);
  for s = {1, 0.5, 0, -3, NaN}
    assert (isequal (kelmoraSel (L, pairs, s{1}), Zb), 'strategy %g', s{1});
  end
  for s = {1, 0.5, 0, -3, NaN}
    assert (isequal (kelmoraSel (L, s{1}), Z), 'strategy %g alone', s{1});
  end
  % Bit for bit, not merely equal in value.
  [~, ~, vb] = find (Zb);
  [~, ~, vl] = find (kelmoraSel (L, pairs, 0));
  assert (isequal (typecast (vb, 'uint64'), typecast (vl, 'uint64')));

  % Real factors: grid Laplacians and random SPD matrices, with and without pairs.
  mats = test_matrices (7, 150);
  for k = 1:numel (mats)
    A = mats{k};
    n = rows (A);
    L = chol (A, 'lower');
    P = [randi(n, 30, 1), randi(n, 30, 1)];
    for s = {1, 0}
      assert (lower_inverse_error (kelmoraSel (L, s{1}), A) < 1e-10);
      Zq = kelmoraSel (L, P, s{1});
      assert (lower_inverse_error (Zq, A) < 1e-10);
      lin = sub2ind ([n n], max (P, [], 2), min (P, [], 2));
      assert (all (spones (Zq)(lin)));
    end
  end

  % Order one million in the default form: with no pairs the closure has
  % nothing to do, and with a pair the triangle bitmap (62.5 GB) gives way to
  % the column lists when it cannot be had. The same holds for a grid's factor.
  n = 1e6;
  tic;
  Z = kelmoraSel (speye (n));
  assert (nnz (Z) == n && all (nonzeros (Z) == 1));
  Z = kelmoraSel (speye (n), [n 1]);
  assert (nnz (Z) == n + 1 && Z(n, 1) == 0);
  assert (toc < 30);
  [L, flag, q] = chol (grid_laplacian (1000, 1000), 'lower', 'vector');
  assert (flag == 0);
  Z = kelmoraSel (L);
  assert (nnz (Z) == nnz (L));
  e = zeros (n, 1);
  e(1) = 1;
  z = L' \ (L \ e);
  assert (abs (Z(1, 1) - z(1)) < 1e-12 * abs (z(1)));
  printf ('test_calling_forms: passed\n');
end
