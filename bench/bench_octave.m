function bench_octave (folder, file, threads)
  % The whole call through the Octave module, on the matrices and factors that
  % bench_kelmora exported to FOLDER, against Octave's own chol of the same
  % permuted matrix and against the C++ times measured in the same run. Best of
  % three calls each; memory is the process's peak growth during one call.
  % bench_octave (FOLDER, '--threads', T): every matrix's call on T threads
  % against one thread and against chol, in a process that has T cores.
  if (nargin == 3)
    bench_threads (folder, threads);
    return
  end
  if (strcmp (folder, '--peak'))
    L = read_columns (file);
    before = reset_peak_kb ();
    Z = kelmoraSel (L, 0);
    printf ('peak %.2f\n', (status_kb ('VmHWM:') - before) * 1024 / nnz (Z));
    return
  end
  files = dir_list (folder);
  printf ('\n== the whole call through the Octave module (kelmoraSel.mex), one thread\n');
  printf ('  %-22s %9s %9s %9s %9s %9s %9s %9s %9s\n', 'matrix', 'chol', 's = 0', '/ chol', ...
          'bitmap', '/ chol', '/ C++', 'B/entry', 'C++ call');
  for k = 1:numel (files)
    base = fullfile (folder, files{k});
    [L, peer] = factor_and_peer (base);
    times = str2num (fileread ([base '.times']));
    lists = best_time (@() kelmoraSel (L, 0));
    bitmap = best_time (@() kelmoraSel (L));
    perEntry = peak_in_fresh_process ([base '.factor']);
    printf ('  %-22s %8.3fs %8.3fs %9.3f %8.3fs %9.3f %9.3f %9.1f %8.3fs\n', files{k}, peer, lists, ...
            lists / peer, bitmap, bitmap / peer, lists / times(2), perEntry, times(2));
  end
end

function bench_threads (folder, threads)
  files = dir_list (folder);
  tunables = getenv ('GLIBC_TUNABLES');
  if (isempty (tunables))
    tunables = '(unset)';
  end
  printf ('\n== the whole call through the Octave module on %d threads against one, and against chol; GLIBC_TUNABLES=%s\n', ...
          threads, tunables);
  printf ('  %-22s %9s %9s %9s %9s %9s %9s\n', 'matrix', 'chol', '1 thread', '/ chol', sprintf ('%d threads', threads), ...
          '/ chol', 'speedup');
  previous = getenv ('KELMORA_NUM_THREADS');
  for k = 1:numel (files)
    [L, peer] = factor_and_peer (fullfile (folder, files{k}));
    % The counts in turn, round after round, so that a slow spell of the
    % machine falls on both alike.
    one = Inf;
    many = Inf;
    for round = 1:3
      setenv ('KELMORA_NUM_THREADS', '1');
      one = min (one, best_time (@() kelmoraSel (L, 0)));
      setenv ('KELMORA_NUM_THREADS', sprintf ('%d', threads));
      many = min (many, best_time (@() kelmoraSel (L, 0)));
    end
    printf ('  %-22s %8.3fs %8.3fs %9.3f %8.3fs %9.3f %9.2f\n', files{k}, peer, one, one / peer, many, many / peer, ...
            one / many);
  end
  setenv ('KELMORA_NUM_THREADS', previous);
end

% The peak memory growth of one call per result entry, in an Octave process of
% its own, so that no memory freed by earlier calls hides it.
function perEntry = peak_in_fresh_process (file)
  paths = sprintf ('addpath(''%s''); addpath(''%s'');', fileparts (which ('kelmoraSel')), fileparts (mfilename ('fullpath')));
  [status, out] = system (sprintf ('octave-cli --norc --quiet --eval "%s bench_octave(''--peak'', ''%s'')" 2>/dev/null', ...
                                   paths, file));
  perEntry = str2double (regexp (out, 'peak (\S+)', 'tokens', 'once'){1});
end

% The factor that bench_kelmora exported as BASE, and the best time of Octave's
% chol on the same permuted matrix; the matrix is freed on return, before the
% module's calls.
function [L, peer] = factor_and_peer (base)
  L = read_columns ([base '.factor']);
  lowerA = read_columns ([base '.matrix']);
  A = lowerA + tril (lowerA, -1)';
  p = read_permutation ([base '.perm']);
  Ap = A(p, p);
  peer = best_time (@() chol (Ap, 'lower'));
end

function names = dir_list (folder)
  entries = dir (fullfile (folder, '*.factor'));
  names = cellfun (@(f) f(1:end - 7), {entries.name}, 'UniformOutput', false);
end

function A = read_columns (file)
  fid = fopen (file, 'r');
  header = fread (fid, 2, 'int64');
  n = header(1);
  nnz = header(2);
  starts = fread (fid, n + 1, 'int64');
  rows = fread (fid, nnz, 'int64');
  values = fread (fid, nnz, 'double');
  fclose (fid);
  cols = repelem ((1:n)', diff (starts));
  A = sparse (rows + 1, cols, values, n, n);
end

function p = read_permutation (file)
  fid = fopen (file, 'r');
  p = fread (fid, Inf, 'int64')' + 1;
  fclose (fid);
end

function kb = status_kb (field)
  text = fileread ('/proc/self/status');
  line = regexp (text, [field '\s*(\d+)'], 'tokens', 'once');
  kb = str2double (line{1});
end

function kb = reset_peak_kb ()
  fid = fopen ('/proc/self/clear_refs', 'w');
  fprintf (fid, '5');
  fclose (fid);
  kb = status_kb ('VmRSS:');
end
