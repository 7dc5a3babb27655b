function test_argument_errors (readme)
  % Every argument the module refuses, with its identifier and exact message,
  % each documented in the README's list of refusals (numbers aside).
  % (No space before a call's parenthesis inside the table: it would split the row.)
  L = chol (grid_laplacian (3, 3), 'lower');
  rhs = 'MATLAB:kelmoraPick:rhs';
  lhs = 'MATLAB:kelmoraPick:lhs';
  first = 'First input argument shoul be a nonempty sparse matrix.';
  second2 = 'Second input agrument must be either a two-column (possibly empty) matrix or a scalar.';
  second3 = 'Second input agrument must be a two-column (possibly empty) matrix.';
  pairClass = @(what) sprintf ('The pair matrix must be a full double matrix of (row, column) pairs, not a %s matrix.', what);
  cases = {
    % The input count is tested first, then the output count.
    @() kelmoraSel_two_outputs(L, 1, 2, 3),   rhs, 'No more than tree input arguments allowed.'
    @() kelmoraSel_two_outputs(L),            lhs, 'One output argument is expected.'
    @() kelmoraSel(),                         rhs, 'At least one input argument is expected: the sparse lower Cholesky factor L.'
    @() kelmoraSel(sparse(3, 4)),            rhs, first
    @() kelmoraSel(sparse(0, 0)),            rhs, first
    @() kelmoraSel(full(L)),                 rhs, first
    @() kelmoraSel(sparse(true(2))),        rhs, 'First input argument must be a sparse double matrix, not logical.'
    @() kelmoraSel(complex(L, L)),           rhs, 'First input argument must be real: the factor has nonzero imaginary parts.'
    % Two inputs.
    @() kelmoraSel(L, []),                    rhs, second2
    @() kelmoraSel(L, [1 2 3]),               rhs, second2
    @() kelmoraSel(L, int32(1)),             rhs, second2
    @() kelmoraSel(L, 1 + 2i),                rhs, second2
    @() kelmoraSel(L, int32([1 1])),         rhs, pairClass('int32')
    @() kelmoraSel(L, sparse([1 1])),        rhs, pairClass('sparse double')
    @() kelmoraSel(L, [1 1] + 1i),            rhs, 'The pair matrix must be real: it has nonzero imaginary parts.'
    % Three inputs.
    @() kelmoraSel(L, 1, 1),                  rhs, second3
    @() kelmoraSel(L, [1 1], [1 2]),          rhs, 'Last input agrument must be a scalar.'
    @() kelmoraSel(L, [1 1], single(1)),     rhs, 'Last input agrument must be a scalar.'
    @() kelmoraSel(L, single([1 1]), 1),     rhs, pairClass('single')
    % What the driver refuses, with its message.
    @() kelmoraSel(sparse(triu(ones(3)))), rhs, 'Column 2 of the factor does not store its diagonal first (row 1 comes first); expected a lower triangular factor with the diagonal first and rows ascending in every column.'
    @() kelmoraSel(sparse([1 0; 1 0])),      rhs, 'Column 2 of the factor stores no entry; every column must store its nonzero diagonal first.'
    @() kelmoraSel(L, [10 1]),                rhs, 'Requested pair 1 has row 10; expected a finite value that rounds to 1..9.'
    @() kelmoraSel(L, [1 1; 2 NaN]),          rhs, 'Requested pair 2 has column nan; expected a finite value that rounds to 1..9.'
    @() kelmoraSel(L, [0.4 1], 0),            rhs, 'Requested pair 1 has row 0.4; expected a finite value that rounds to 1..9.'
    % The version takes nothing else.
    @() kelmoraSel('version', L),             rhs, 'kelmoraSel(''version'') takes no other input.'
    @() kelmoraSel_two_outputs('version'),    lhs, 'One output argument is expected.'
  };
  for k = 1:rows (cases)
    expect_error (cases{k, :});
  end
  documented = without_numbers (fileread (readme));
  for k = 1:rows (cases)
    assert (! isempty (strfind (documented, ['`' without_numbers(cases{k, 3}) '`'])), ...
            'the README does not list "%s"', cases{k, 3});
  end

  % Complex input whose imaginary parts are all zero is taken as real.
  Z = kelmoraSel (L);
  assert (isequal (kelmoraSel (complex (L, sparse (9, 9))), Z));
  assert (isequal (kelmoraSel (L, complex ([2 1], [0 0])), kelmoraSel (L, [2 1])));
  printf ('test_argument_errors: %d refusals checked, passed\n', rows (cases));
end

function kelmoraSel_two_outputs (varargin)
  [a, b] = kelmoraSel (varargin{:});
end

function text = without_numbers (text)
  text = regexprep (text, '-?([0-9]+(\.[0-9]+)?|nan|inf)', '#');
end
