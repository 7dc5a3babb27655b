function expect_error (call, id, message)
  % Runs CALL (a function handle) and requires it to fail with identifier ID and
  % message MESSAGE (Octave puts "kelmoraSel: " in front of a MEX file's messages).
  try
    call ();
  catch err
    got = regexprep (err.message, '^kelmoraSel: ', '');
    if (! strcmp (err.identifier, id) || (! isempty (message) && ! strcmp (got, message)))
      error ('test:mismatch', 'expected %s "%s"\n     got %s "%s"\n  from %s', ...
             id, message, err.identifier, got, func2str (call));
    end
    return;
  end
  error ('test:accepted', 'expected the error %s "%s" from %s', id, message, func2str (call));
end
