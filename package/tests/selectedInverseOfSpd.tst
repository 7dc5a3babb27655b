
%!test
%! A = gallery ("poisson", 10);
%! D = inv (full (A));
%! assert (selectedInverseOfSpd (A, "diag"), diag (D), 1e-12);
%! P = [1 100; 57 3];
%! assert (selectedInverseOfSpd (A, P, "pairs"), [D(1, 100); D(57, 3)], 1e-12);

%!error <not symmetric> selectedInverseOfSpd (sparse ([1 2; 0 1]))
%!error <not positive definite> selectedInverseOfSpd (-speye (3))
