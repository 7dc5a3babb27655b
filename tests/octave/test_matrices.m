function mats = test_matrices (seed, n)
  % SPD test matrices: two grid Laplacians and three random ones of order N,
  % B*B' + I with B sparse, some of them reducible.
  rand ('seed', seed);
  randn ('seed', seed);
  mats = {grid_laplacian(12, 11), grid_laplacian(25, 2)};
  for k = 1:3
    B = sprandn (n, n, 0.02);
    mats{end + 1} = B * B' + speye (n);
  end
end
