# The R package on the matrices and factors that bench_kelmora exported, one
# thread, best of five, against the C++ driver measured on the same factor:
#   - selected_inverse(L) against the driver's call on L in this process (its
#     result in C++ arrays), and against bench_kelmora's own C++ call;
#   - marginal_variances(Q) against Matrix::Cholesky(Q) plus the driver's call
#     on that factor, both in this process;
#   - on a 100 x 100 grid, against what an R user does without the package:
#     diag(solve(Q)).
#     Rscript bench_r.R FOLDER
suppressMessages({
    library(Matrix)
    library(kelmorasel)
})

best <- function(f, repeats = 5L) {
    min(vapply(seq_len(repeats), function(k) {
        gc()
        system.time(f())[["elapsed"]]
    }, 0))
}

# n, the entry count, the column starts, rows (64-bit integers that fit 32
# bits: their low words) and values, as bench_kelmora writes them.
read_columns <- function(path) {
    con <- file(path, "rb")
    on.exit(close(con))
    low <- function(count) readBin(con, "integer", n = 2 * count, size = 4, endian = "little")[c(TRUE, FALSE)]
    counts <- low(2)
    n <- counts[1L]
    nnz <- counts[2L]
    p <- low(n + 1)
    i <- low(nnz)
    x <- readBin(con, "double", n = nnz, size = 8, endian = "little")
    new("dgCMatrix", p = p, i = i, x = x, Dim = c(n, n))
}

driver_only <- function(L) .Call(kelmorasel:::kelmorasel_driver_only, L, 1L)

args <- commandArgs(trailingOnly = TRUE)
folder <- args[1L]
cat("\n== the R package (kelmorasel), one thread; best of five\n")
cat(sprintf("  %-22s %9s %9s %7s %9s %7s %9s %9s %7s\n", "matrix", "R", "driver", "ratio", "C++ call", "ratio",
            "marginal", "peer", "ratio"))
for (factor_file in sort(Sys.glob(file.path(folder, "grid2d-*.factor")))) {
    name <- sub("[.]factor$", "", basename(factor_file))
    times <- scan(sub("[.]factor$", ".times", factor_file), quiet = TRUE)
    L <- methods::as(read_columns(factor_file), "triangularMatrix")
    lower <- read_columns(sub("[.]factor$", ".matrix", factor_file))
    Q <- forceSymmetric(lower, uplo = "L")
    r <- best(function() selected_inverse(L, strategy = 0))
    driver <- best(function() driver_only(L))
    marginal <- best(function() marginal_variances(Q))
    peer <- best(function() driver_only(as(Cholesky(Q, LDL = FALSE, super = NA), "CsparseMatrix")))
    cat(sprintf("  %-22s %8.3fs %8.3fs %7.3f %8.3fs %7.3f %8.3fs %8.3fs %7.3f\n", name, r, driver, r / driver,
                times[2L], r / times[2L], marginal, peer, marginal / peer))
}
cat("  ratio: selected_inverse(L) / the driver's call on the same L in this process, then / bench_kelmora's C++ call\n")
cat("  marginal: marginal_variances(Q); peer: Matrix::Cholesky(Q) and the driver's call on its factor\n")

k <- 100L
T <- bandSparse(k, k = c(0, 1), diagonals = list(rep(2.1, k), rep(-1, k - 1)), symmetric = TRUE)
Q <- as(kronecker(T, Diagonal(k)) + kronecker(Diagonal(k), T), "CsparseMatrix")
ours <- best(function() marginal_variances(Q))
dense <- best(function() diag(solve(Q)), repeats = 1L)
cat(sprintf("  100 x 100 grid: marginal_variances(Q) %.4f s, diag(solve(Q)) %.2f s: %.0f times as fast\n", ours, dense,
            dense / ours))
