
%!shared A, L, D, n
%! A = gallery ("poisson", 9);
%! L = chol (A, "lower");
%! D = inv (full (A));
%! n = rows (A);

%!test
%! Z = kelmoraSel (L);
%! [i, j, v] = find (Z);
%! assert (all (i >= j));
%! assert (v, D(sub2ind ([n n], i, j)), 1e-12);

%!test
%! P = [n 1; 3 40; 7 7];
%! Z = kelmoraSel (L, P);
%! assert (full (Z(n, 1)), D(n, 1), 1e-12);
%! assert (full (Z(40, 3)), D(40, 3), 1e-12);
%! assert (isequal (Z, kelmoraSel (L, P, 0)));

%!test
%! assert (isequal (kelmoraSel (L, zeros (0, 2)), kelmoraSel (L)));

%!error <No more than tree input arguments allowed> kelmoraSel (L, 1, 2, 3)
%!error <First input argument shoul be a nonempty sparse matrix> kelmoraSel (full (L))
%!error <Last input agrument must be a scalar> kelmoraSel (L, [1 1], [1 2])
%!error <Requested pair 1 has row 82> kelmoraSel (L, [82 1])
