function test_build_script (source_folder)
  % build_kelmoraSel, run from SOURCE_FOLDER, builds a working module in a
  % folder of its own, and help kelmoraSel prints the help text.
  dir = tempname ();
  mkdir (dir);
  cleanup = onCleanup (@() remove_folder (dir));
  back = cd (source_folder);
  build_kelmoraSel (dir);
  cd (back);
  assert (isfile (fullfile (dir, 'kelmoraSel.mex')));
  addpath (dir);
  A = grid_laplacian (5, 4);
  Z = kelmoraSel (chol (A, 'lower'), [20 1], 0);
  assert (lower_inverse_error (Z, A) < 1e-12);
  rmpath (dir);
  text = evalc ('help kelmoraSel');
  assert (! isempty (strfind (text, 'Z = kelmoraSel(L, P, s)')));
  assert (! isempty (strfind (text, 'diag(inv(A))')));
  printf ('test_build_script: passed\n');
end

function remove_folder (dir)
  confirm_recursive_rmdir (false, 'local');
  rmdir (dir, 's');
end
