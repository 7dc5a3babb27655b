function test_threads ()
  % KELMORA_NUM_THREADS and the companion's 'threads': the same pattern and the
  % same bits for every count, with and without pairs; refused values with their
  % message; the variable as the caller left it.
  previous = getenv ('KELMORA_NUM_THREADS');
  restore = onCleanup (@() setenv ('KELMORA_NUM_THREADS', previous));
  A = grid_laplacian_3d (16);
  L = chol (A(amd (A), amd (A)), 'lower');
  n = rows (L);
  rand ('seed', 3);
  P = [randi(n, 25, 1), randi(n, 25, 1)];
  bits = @(Z) typecast (nonzeros (Z), 'uint64');
  setenv ('KELMORA_NUM_THREADS', '');
  Z1 = kelmoraSel (L, 0);
  Zp1 = kelmoraSel (L, P, 0);
  for t = {'2', '3', '4', '8', '0', '1'}
    setenv ('KELMORA_NUM_THREADS', t{1});
    Z = kelmoraSel (L, 0);
    Zp = kelmoraSel (L, P, 0);
    assert (isequal (spones (Z), spones (Z1)) && isequal (bits (Z), bits (Z1)), ['threads ' t{1}]);
    assert (isequal (spones (Zp), spones (Zp1)) && isequal (bits (Zp), bits (Zp1)), ['pairs, threads ' t{1}]);
  end
  message = @(v) sprintf (['KELMORA_NUM_THREADS is ''%s''; expected a whole number of threads from 0 to 1024 ' ...
                           '(1: the caller''s thread alone, 0: one per hardware thread).'], v);
  for v = {'abc', '-1', '2.5', '1025', ' 4', '99999999999999999999'}
    setenv ('KELMORA_NUM_THREADS', v{1});
    expect_error (@() kelmoraSel (L), 'kelmoraSel:threads', message (v{1}));
  end

  setenv ('KELMORA_NUM_THREADS', '');
  v1 = selectedInverseOfSpd (A, 'diag');
  v4 = selectedInverseOfSpd (A, 'diag', 'threads', 4);
  assert (isequal (typecast (v4, 'uint64'), typecast (v1, 'uint64')));
  assert (strcmp (getenv ('KELMORA_NUM_THREADS'), ''), 'the companion restores the variable');
  for t = {-1, 2.5, 'x', [1 2]}
    expect_error (@() selectedInverseOfSpd (A, 'diag', 'threads', t{1}), 'selectedInverseOfSpd:badOption', ...
                  'selectedInverseOfSpd: ''threads'' is a whole number from 0 to 1024 (0: one per hardware thread).');
  end
end

function A = grid_laplacian_3d (k)
  e = ones (k, 1);
  T = spdiags ([-e, 2 * e, -e], -1:1, k, k);
  I = speye (k);
  A = kron (kron (T, I), I) + kron (kron (I, T), I) + kron (kron (I, I), T);
end
