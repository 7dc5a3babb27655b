function post_install (desc)
  % pkg puts the MEX file in the package's architecture folder and the .m files
  % in its own folder. Octave finds a MEX file's help in the .m file of the same
  % name beside it, so the help text goes there too.
  found = dir (fullfile (desc.archprefix, '*', 'kelmoraSel.mex'));
  if (isempty (found))
    error ('kelmorasel: the MEX file was not installed under %s', desc.archprefix);
  end
  copyfile (fullfile (desc.dir, 'kelmoraSel.m'), found(1).folder);
end
