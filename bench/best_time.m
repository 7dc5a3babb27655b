function t = best_time (f)
  % The best of three timed calls of F, in seconds.
  t = Inf;
  for k = 1:3
    tic;
    f ();
    t = min (t, toc);
  end
end
