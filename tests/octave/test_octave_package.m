function test_octave_package (tarball)
  % The release tarball installs with an architecture prefix apart from the
  % install prefix, as a global install has them, describes itself, loads,
  % runs one call, prints the help text, and passes its own self-tests.
  root = tempname ();
  mkdir (root);
  cleanup = onCleanup (@() remove_folder (root));
  prefix = fullfile (root, 'share');
  archprefix = fullfile (root, 'lib');
  mkdir (prefix);
  mkdir (archprefix);
  pkg ('prefix', prefix, archprefix);
  pkg ('local_list', fullfile (root, 'octave_packages'));
  pkg ('install', '-local', tarball);
  description = evalc ('pkg (''describe'', ''kelmorasel'')');
  assert (! isempty (strfind (description, 'octave >= 7.0.0')));
  pkg ('load', 'kelmorasel');
  % The package's DESCRIPTION and its MEX file give the same version.
  info = pkg ('list', 'kelmorasel');
  assert (strcmp (info{1}.version, kelmoraSel ('version')));
  assert (strncmp (which ('kelmoraSel'), archprefix, numel (archprefix)));
  A = gallery ('poisson', 6);
  Z = kelmoraSel (chol (A, 'lower'), [36 1], 0);
  assert (lower_inverse_error (Z, A) < 1e-12);
  text = evalc ('help kelmoraSel');
  assert (! isempty (strfind (text, 'Z = kelmoraSel(L, P, s)')));
  assert (isempty (strfind (text, 'build_kelmoraSel')) && isempty (strfind (text, './run')));
  report = evalc ('pkg (''test'', ''kelmorasel'')');
  passed = str2double (regexp (report, 'PASS\s+(\d+)', 'tokens', 'once'){1});
  failed = str2double (regexp (report, 'FAIL\s+(\d+)', 'tokens', 'once'){1});
  printf ('test_octave_package: pkg test: %d passed, %d failed\n', passed, failed);
  % Each self-test of the package's files runs once.
  blocks = 0;
  for file = {'kelmoraSel.m', 'selectedInverseOfSpd.m'}
    text = fileread (fullfile (info{1}.dir, file{1}));
    blocks += numel (regexp (text, '^%!(test|error|assert)', 'lineanchors'));
  end
  assert (failed == 0 && passed == blocks && blocks >= 10);
  pkg ('unload', 'kelmorasel');
end

function remove_folder (dir)
  confirm_recursive_rmdir (false, 'local');
  rmdir (dir, 's');
end
