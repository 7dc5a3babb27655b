function test_under_valgrind ()
  % A few representative calls, for a run of Octave under valgrind's memcheck:
  % every calling form and strategy, refusals from the checks and from the
  % driver, fill from requested pairs, and an empty pair matrix.
  L = chol (grid_laplacian (6, 5), 'lower');
  n = rows (L);
  Z = kelmoraSel (L);
  Z = kelmoraSel (L, [n 1; 3 17; 2 2], 0);
  Z = kelmoraSel (L, [n 1; 3 17; 2 2]);
  Z = kelmoraSel (L, zeros (0, 2), -1);
  Z = kelmoraSel (L, NaN);
  refusals = {@() kelmoraSel(L, [n + 1, 1]), @() kelmoraSel(sparse(triu(ones(3)))), ...
              @() kelmoraSel(L, int8([1 1])), @() kelmoraSel(L, 1, [1 2]), @() kelmoraSel()};
  for k = 1:numel (refusals)
    try
      refusals{k} ();
      error ('test:accepted', 'call %d was accepted', k);
    catch err
      assert (strncmp (err.identifier, 'MATLAB:kelmoraPick:', 19));
    end
  end
  printf ('test_under_valgrind: calls done\n');
end
