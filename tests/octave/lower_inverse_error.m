function err = lower_inverse_error (Z, A)
  % Largest difference between Z and inv(full(A)) on Z's pattern, relative to the
  % largest entry of the inverse; Z must hold lower-triangle positions only.
  [i, j, v] = find (Z);
  if (any (i < j))
    error ('test:upper', 'the result holds a position above the diagonal');
  end
  Zd = inv (full (A));
  err = max (abs (v - Zd(sub2ind (size (Zd), i, j)))) / max (abs (Zd(:)));
end
