function test_hostile_arguments ()
  % Every class Octave has, empty and not, sparse and full, complex, NaN and Inf,
  % huge sizes, as each input and in every count of inputs and outputs: each call
  % ends in an error with one of the module's identifiers, or in a correct result.
  L = chol (grid_laplacian (4, 3), 'lower');
  n = rows (L);
  catalog = hostile_values (n);
  ids = {'MATLAB:kelmoraPick:rhs', 'MATLAB:kelmoraPick:lhs', 'MATLAB:nomem'};
  tried = 0;
  refused = 0;
  % Each value in each input position, with valid values in the others.
  valid = {L, [n 1; 2 2], 0};
  for nin = 1:4
    for nout = 0:2
      for position = 1:nin
        for k = 1:numel (catalog)
          args = valid(1:min (nin, 3));
          if (nin == 4)
            args{4} = 1;
          end
          args{position} = catalog{k};
          [ok, Z] = call_module (args, nout, ids);
          tried++;
          if (! ok)
            refused++;
          else
            check_result (Z, args);
          end
        end
      end
    end
  end
  % No input at all, with any number of outputs.
  for nout = 0:2
    ok = call_module ({}, nout, ids);
    assert (! ok);
    tried++;
  end
  printf ('test_hostile_arguments: %d calls, %d refused with a module error, the rest correct\n', tried, refused);
end

function values = hostile_values (n)
  % (No space before a call's parenthesis in the cell below: it would split the entry.)
  classes = {'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'single', 'double'};
  values = {'abc', '', true, false(0, 0), true(n), {}, {1, 2}, struct(), struct('a', {}), @sin, ...
            NaN, Inf, -Inf, [NaN NaN], [Inf 1], [1 -Inf], 1 + 2i, [1 1] + 0i, [1 1] + 1i, ...
            sparse(true(n)), sparse(n, n), sparse([1 2]), speye(n) * 1i, complex(speye(n)), ...
            zeros(0, 2), zeros(2, 0), zeros(0, 0), zeros(1, 2, 2), ones(2, 1, 2), ...
            sparse(1e8, 1e8), sparse(1, 1e8), -1, 0, 1e300, -1e300, realmax, realmin, eps, ...
            [1e10 1], [1 -1], [0.4 1], [n + 0.5, 1], [n + 0.49, 1]};
  for c = classes
    values{end + 1} = ones (1, 1, c{1});
    values{end + 1} = ones (1, 2, c{1});
    values{end + 1} = zeros (0, 2, c{1});
    values{end + 1} = eye (n, c{1});
  end
  values{end + 1} = int8 (-1);
end

function [ok, Z] = call_module (args, nout, ids)
  Z = [];
  try
    switch nout
      case 0
        kelmoraSel (args{:});
        Z = ans;
      case 1
        Z = kelmoraSel (args{:});
      case 2
        [Z, ~] = kelmoraSel (args{:});
    end
    ok = true;
  catch err
    if (! any (strcmp (err.identifier, ids)))
      error ('test:identifier', 'unexpected error "%s": %s', err.identifier, err.message);
    end
    ok = false;
  end
end

function check_result (Z, args)
  % An accepted call had a valid factor (L of the test, or another one the
  % catalog holds): compare with the dense inverse of its L*L'.
  F = real (args{1});
  assert (issparse (Z) && isreal (Z) && isequal (size (Z), size (F)));
  assert (isequal (spones (F) & spones (Z), spones (F)));
  assert (lower_inverse_error (Z, F * F') < 1e-12);
end
