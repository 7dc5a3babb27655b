function bench_octave (folder)
  % The whole call through the Octave module, on the factors that bench_kelmora
  % exported to FOLDER, against the C++ kernel time it measured on the same factor
  % in the same run. Medians of three calls.
  files = dir_list (folder);
  printf ('\n== the whole call through the Octave module (kelmoraSel.mex), one thread\n');
  printf ('  %-26s %12s %12s %12s %12s\n', 'factor', 'kernel (C++)', 'lists (s=0)', 'ratio', 'bitmap');
  for k = 1:numel (files)
    base = fullfile (folder, files{k});
    L = read_factor ([base '.bin']);
    kernel = str2double (fileread ([base '.kernel']));
    lists = median_time (@() kelmoraSel (L, 0));
    try
      bitmap = sprintf ('%10.3f s', median_time (@() kelmoraSel (L)));
    catch err
      bitmap = err.identifier;
    end
    printf ('  %-26s %10.3f s %10.3f s %12.3f %12s\n', files{k}, kernel, lists, lists / kernel, bitmap);
  end
end

function names = dir_list (folder)
  entries = dir (fullfile (folder, "*.bin"));
  names = cellfun (@(f) f(1:end - 4), {entries.name}, 'UniformOutput', false);
end

function L = read_factor (file)
  fid = fopen (file, 'r');
  header = fread (fid, 2, 'int64');
  n = header(1);
  nnz = header(2);
  starts = fread (fid, n + 1, 'int64');
  rows = fread (fid, nnz, 'int64');
  values = fread (fid, nnz, 'double');
  fclose (fid);
  cols = repelem ((1:n)', diff (starts));
  L = sparse (rows + 1, cols, values, n, n);
end

function t = median_time (f)
  times = zeros (3, 1);
  for k = 1:3
    tic;
    f ();
    times(k) = toc;
  end
  t = median (times);
end
