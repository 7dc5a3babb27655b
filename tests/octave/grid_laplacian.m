function A = grid_laplacian (nx, ny)
  % The 5-point Laplacian of an nx-by-ny grid with Dirichlet boundaries.
  e = @(k) ones (k, 1);
  T = @(k) spdiags ([-e(k), 2 * e(k), -e(k)], -1:1, k, k);
  A = kron (speye (ny), T (nx)) + kron (T (ny), speye (nx));
end
