function test_octave_package (tarball)
  % The release tarball installs into a package prefix of its own, loads, runs
  % one call, prints the help text, and passes its own self-tests.
  prefix = tempname ();
  mkdir (prefix);
  cleanup = onCleanup (@() remove_folder (prefix));
  pkg ('prefix', prefix, prefix);
  pkg ('local_list', fullfile (prefix, 'octave_packages'));
  pkg ('install', '-local', tarball);
  pkg ('load', 'kelmorasel');
  A = gallery ('poisson', 6);
  Z = kelmoraSel (chol (A, 'lower'), [36 1], 0);
  assert (lower_inverse_error (Z, A) < 1e-12);
  text = evalc ('help kelmoraSel');
  assert (! isempty (strfind (text, 'Z = kelmoraSel(L, P, s)')));
  report = evalc ('pkg (''test'', ''kelmorasel'')');
  passed = str2double (regexp (report, 'PASS\s+(\d+)', 'tokens', 'once'){1});
  failed = str2double (regexp (report, 'FAIL\s+(\d+)', 'tokens', 'once'){1});
  printf ('test_octave_package: pkg test: %d passed, %d failed\n', passed, failed);
  assert (failed == 0 && passed >= 10);
  pkg ('unload', 'kelmorasel');
end

function remove_folder (dir)
  confirm_recursive_rmdir (false, 'local');
  rmdir (dir, 's');
end
