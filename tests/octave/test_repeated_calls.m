function test_repeated_calls ()
  % Ten thousand calls, refusals among them, leave the process's memory as it was.
  L = chol (grid_laplacian (15, 15), 'lower');
  P = [200 3; 17 150];
  for k = 1:200   % let the interpreter reach its steady state first
    Z = kelmoraSel (L, P, mod (k, 2));
  end
  before = resident_kb ();
  for k = 1:10000
    Z = kelmoraSel (L, P, mod (k, 2));
    if (mod (k, 10) == 0)
      try
        kelmoraSel (L, [1 300]);
      catch
      end
    end
  end
  grown = resident_kb () - before;
  printf ('test_repeated_calls: resident memory grew by %d kB over 10000 calls\n', grown);
  assert (grown < 8192);
end

function kb = resident_kb ()
  status = fileread ('/proc/self/status');
  kb = str2double (regexp (status, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end
