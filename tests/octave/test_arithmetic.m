function test_arithmetic ()
  % KELMORA_ARITHMETIC and the companion's 'arithmetic': the scaled
  % arithmetic's bits the same for every thread count, with and without
  % pairs, other than the exact ones but as close to the dense inverse;
  % refused values with their message; the variables as the caller left them.
  previous = getenv ('KELMORA_ARITHMETIC');
  previousThreads = getenv ('KELMORA_NUM_THREADS');
  restore = onCleanup (@() restoreBoth (previous, previousThreads));
  k = 9;
  e = ones (k, 1);
  T = spdiags ([-e, 2 * e, -e], -1:1, k, k);
  I = speye (k);
  A = kron (kron (T, I), I) + kron (kron (I, T), I) + kron (kron (I, I), T) + 0.1 * speye (k ^ 3);
  p = amd (A);
  L = chol (A(p, p), 'lower');
  n = rows (L);
  rand ('seed', 5);
  P = [randi(n, 20, 1), randi(n, 20, 1)];
  bits = @(Z) typecast (nonzeros (Z), 'uint64');
  Si = inv (full (A(p, p)));
  setenv ('KELMORA_NUM_THREADS', '');
  for v = {'', 'exact'}
    setenv ('KELMORA_ARITHMETIC', v{1});
    exact = kelmoraSel (L, P, 0);
  end
  setenv ('KELMORA_ARITHMETIC', 'scaled');
  scaled = kelmoraSel (L, P, 0);
  assert (isequal (spones (scaled), spones (exact)));
  assert (! isequal (bits (scaled), bits (exact)), 'the scaled arithmetic rounds otherwise');
  [i, j] = find (scaled);
  err = @(Z) max (abs (nonzeros (Z) - Si(sub2ind ([n n], i, j)))) / max (abs (Si(:)));
  assert (err (scaled) < 1e-13 && err (exact) < 1e-13);
  for t = {'2', '4', '0'}
    setenv ('KELMORA_NUM_THREADS', t{1});
    assert (isequal (bits (kelmoraSel (L, P, 0)), bits (scaled)), ['threads ' t{1}]);
  end
  setenv ('KELMORA_NUM_THREADS', '');
  message = @(v) sprintf (['KELMORA_ARITHMETIC is ''%s''; expected ''exact'' (the default: two rounded ' ...
                           'multiplies per term) or ''scaled'' (one, with L''s entries scaled first).'], v);
  for v = {'Scaled', 'fast', ' exact', 'scaled '}
    setenv ('KELMORA_ARITHMETIC', v{1});
    expect_error (@() kelmoraSel (L), 'kelmoraSel:arithmetic', message (v{1}));
  end

  setenv ('KELMORA_ARITHMETIC', '');
  v = selectedInverseOfSpd (A, 'diag', 'arithmetic', 'scaled');
  assert (isequal (typecast (v, 'uint64'), typecast (full (diag (scaled))(invperm (p)), 'uint64')));
  assert (strcmp (getenv ('KELMORA_ARITHMETIC'), ''), 'the companion restores the variable');
  for a = {'fast', 1, {'scaled'}}
    expect_error (@() selectedInverseOfSpd (A, 'diag', 'arithmetic', a{1}), 'selectedInverseOfSpd:badOption', ...
                  'selectedInverseOfSpd: ''arithmetic'' is ''exact'' or ''scaled''.');
  end
end

function restoreBoth (arithmetic, threads)
  setenv ('KELMORA_ARITHMETIC', arithmetic);
  setenv ('KELMORA_NUM_THREADS', threads);
end

function q = invperm (p)
  q(p) = 1:numel (p);
end
