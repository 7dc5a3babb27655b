# Test matrices and the recorded results of the C++ driver.

grid_precision <- function(k, shift = 0.1) {
    T <- Matrix::bandSparse(k, k = c(-1, 0, 1), diagonals = list(rep(-1, k - 1), rep(2 + shift, k), rep(-1, k - 1)))
    I <- Matrix::Diagonal(k)
    methods::as(kronecker(T, I) + kronecker(I, T), "CsparseMatrix")
}

random_spd <- function(n, density, seed) {
    set.seed(seed)
    R <- Matrix::rsparsematrix(n, n, density)
    Q <- Matrix::crossprod(R) + Matrix::Diagonal(n, 0.5)
    methods::as(methods::as(Q, "generalMatrix"), "CsparseMatrix")
}

# Doubles from 16 hexadecimal digits of their bits, NaN payloads and signed
# zeros included.
from_bits <- function(hex) {
    bytes <- as.raw(strtoi(substring(rep(hex, each = 8), seq(15, 1, by = -2), seq(16, 2, by = -2)), 16L))
    readBin(bytes, "double", n = length(hex), size = 8, endian = "little")
}

# A recorded case: list(L (a dgCMatrix), pairs (k-by-2, 1-based), result (its
# column starts, rows and values)).
read_golden <- function(name) {
    lines <- readLines(test_path("golden", paste0(name, ".txt")))
    tokens <- scan(text = lines[!startsWith(lines, "#")], what = "", quiet = TRUE)
    at <- 1L
    take <- function(count) {
        out <- tokens[at - 1L + seq_len(count)]
        at <<- at + count
        out
    }
    columns <- function(n) {
        take(1L)
        nnz <- as.integer(take(1L))
        list(p = as.integer(take(n + 1L)), i = as.integer(take(nnz)), x = from_bits(take(nnz)))
    }
    take(1L)
    n <- as.integer(take(1L))
    factor <- columns(n)
    take(1L)
    k <- as.integer(take(1L))
    pairs <- matrix(from_bits(take(2L * k)), k, 2L)
    result <- columns(n)
    L <- methods::new("dgCMatrix", p = factor$p, i = factor$i, x = factor$x, Dim = c(n, n))
    list(L = L, pairs = if (k) pairs, result = result)
}

# The scaled arithmetic's recorded values of a case.
read_golden_scaled <- function(name) {
    lines <- readLines(test_path("golden_scaled", paste0(name, ".txt")))
    tokens <- scan(text = lines[!startsWith(lines, "#")], what = "", quiet = TRUE)
    stopifnot(tokens[1L] == "values", as.integer(tokens[2L]) == length(tokens) - 2L)
    from_bits(tokens[-(1:2)])
}

same_bits <- function(a, b) identical(writeBin(a, raw()), writeBin(b, raw()))
