function post_install (desc)
  % pkg puts the MEX file in the package's architecture folder and the .m files
  % in its own folder. Octave finds a MEX file's help in the .m file of the same
  % name beside it, so the help text goes there too; its self-tests stay in the
  % package's own folder alone, so that pkg test runs them once.
  found = dir (fullfile (desc.archprefix, '*', 'kelmoraSel.mex'));
  if (isempty (found))
    error ('kelmorasel: the MEX file was not installed under %s', desc.archprefix);
  end
  lines = strsplit (fileread (fullfile (desc.dir, 'kelmoraSel.m')), "\n");
  lines = lines(! strncmp (lines, '%!', 2));
  fid = fopen (fullfile (found(1).folder, 'kelmoraSel.m'), 'w');
  if (fid < 0)
    error ('kelmorasel: cannot write the help text beside the MEX file in %s', found(1).folder);
  end
  fprintf (fid, '%s\n', lines{:});
  fclose (fid);
end
