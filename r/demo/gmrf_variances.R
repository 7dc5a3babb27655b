# Marginal standard deviations of a Gaussian Markov random field on a k-by-k
# grid, observed with noise at a few hundred cells, and the variances of a few
# hundred observations interpolated between cells; drawn into a PNG.
#   demo("gmrf_variances", package = "kelmorasel", ask = FALSE)
# The figure goes to the file that KELMORA_DEMO_PNG names (default: the
# session's temporary folder).
library(Matrix)
library(kelmorasel)

k <- as.integer(Sys.getenv("KELMORA_DEMO_GRID", "300"))
n <- k * k
set.seed(1)

# The prior: a second-order-like field, kappa^2 + the grid's Laplacian.
D <- bandSparse(k, k = c(0, 1), diagonals = list(rep(2, k), rep(-1, k - 1)), symmetric = TRUE)
D[1, 1] <- D[k, k] <- 1
I <- Diagonal(k)
prior <- kronecker(D, I) + kronecker(I, D) + Diagonal(n, 0.002)

# Observations with noise precision tau at 300 cells: the posterior precision.
observed <- sort(sample.int(n, 300))
tau <- 4
A <- sparseMatrix(i = seq_along(observed), j = observed, x = 1, dims = c(length(observed), n))
Q <- prior + tau * crossprod(A)

elapsed <- system.time({
    F <- spd_factor(Q)
    sd <- sqrt(inv_diag(F))
})[["elapsed"]]
cat(sprintf("grid %d x %d (n = %d): factor and marginal variances in %.2f s\n", k, k, n, elapsed))

# Two checks against solves with the factor: Var(x_i) = e_i' inv(Q) e_i.
for (i in c(1L, n %/% 2L)) {
    e <- numeric(n)
    e[i] <- 1
    by_solve <- sum(e * as.numeric(solve(F$chm, e, system = "A")))
    cat(sprintf("cell %d: sd %.6f, by solves %.6f\n", i, sd[i], sqrt(by_solve)))
}

# Observation variances for 400 new points, each interpolated bilinearly from
# the four cells around it.
m <- 400
px <- runif(m, 1, k - 1e-9)
py <- runif(m, 1, k - 1e-9)
x0 <- floor(px)
y0 <- floor(py)
fx <- px - x0
fy <- py - y0
cell <- function(x, y) (y - 1) * k + x
B <- sparseMatrix(i = rep(seq_len(m), 4),
                  j = c(cell(x0, y0), cell(x0 + 1, y0), cell(x0, y0 + 1), cell(x0 + 1, y0 + 1)),
                  x = c((1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy), dims = c(m, n))
obs_var <- inv_combinations(F, B)
cat(sprintf("observation variances of %d points: from %.4f to %.4f\n", m, min(obs_var), max(obs_var)))

png_file <- Sys.getenv("KELMORA_DEMO_PNG", file.path(tempdir(), "gmrf_stddev.png"))
png(png_file, width = 900, height = 760, res = 110)
layout(matrix(1:2, 1), widths = c(6, 1))
colours <- hcl.colors(64, "viridis")
field <- matrix(sd, k, k)
par(mar = c(4.5, 4.5, 3, 1))
image(seq_len(k), seq_len(k), field, col = colours, xlab = "x (cells)", ylab = "y (cells)",
      main = sprintf("Marginal standard deviation, %d x %d GMRF", k, k))
points((observed - 1) %% k + 1, (observed - 1) %/% k + 1, pch = 20, cex = 0.4, col = "red")
legend("topright", legend = "observed cell", pch = 20, col = "red", bg = "grey30", text.col = "white",
       cex = 0.8)
par(mar = c(4.5, 1, 3, 4))
levels <- seq(min(sd), max(sd), length.out = 65)
image(1, levels[-1] - diff(levels) / 2, matrix(levels[-1], 1), col = colours, axes = FALSE, xlab = "", ylab = "")
axis(4, las = 1)
mtext("sd", side = 3, line = 0.5)
box()
invisible(dev.off())
cat("figure:", png_file, "\n")
