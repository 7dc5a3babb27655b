# Every argument that comes from outside is checked here, before any compiled
# code touches it; each message says what was wrong and what is expected.

check_factor <- function(L) {
    if (!(methods::is(L, "dtCMatrix") || methods::is(L, "dgCMatrix")))
        stop("L must be a sparse lower triangular dtCMatrix (or a dgCMatrix holding a lower triangle), ",
             "not an object of class '", class(L)[1L], "'.", call. = FALSE)
    if (methods::is(L, "dtCMatrix")) {
        if (L@uplo != "L")
            stop("L is upper triangular (uplo = \"U\"); pass t(L), the lower factor.", call. = FALSE)
        if (L@diag != "N")
            stop("L has a unit diagonal that it does not store (diag = \"U\"); a Cholesky factor stores ",
                 "its diagonal. For A = L1 D L1', pass L1 %*% Diagonal(x = sqrt(d)).", call. = FALSE)
    }
    d <- L@Dim
    if (d[1L] != d[2L] || d[1L] < 1L)
        stop("L must be square and nonempty, not ", d[1L], "-by-", d[2L], ".", call. = FALSE)
    L
}

# NULL, or the pairs as the driver takes them: 2k doubles, the rows first.
check_pairs <- function(pairs) {
    if (is.null(pairs) || length(pairs) == 0L) return(NULL)
    if (!is.matrix(pairs) || ncol(pairs) != 2L || !(is.double(pairs) || is.integer(pairs)))
        stop("pairs must be a numeric k-by-2 matrix of (row, column) positions, counted from 1.", call. = FALSE)
    as.double(pairs)
}

# The pairs as whole numbers from 1 to n, for the functions that map them.
check_positions <- function(pairs, n) {
    if (is.null(pairs) || length(pairs) == 0L) return(matrix(integer(0), 0L, 2L))
    check_pairs(pairs)
    bad <- which(!is.finite(pairs) | pairs != round(pairs) | pairs < 1 | pairs > n)
    if (length(bad)) {
        k <- (bad[1L] - 1L) %% nrow(pairs) + 1L
        stop("pairs must hold whole numbers from 1 to n = ", n, "; row ", k, " is (",
             format(pairs[k, 1L]), ", ", format(pairs[k, 2L]), ").", call. = FALSE)
    }
    storage.mode(pairs) <- "integer"
    pairs
}

check_strategy <- function(strategy) {
    if (is.null(strategy)) return(NULL)
    if (!is.numeric(strategy) || length(strategy) != 1L)
        stop("strategy must be NULL or one number (> 0: the triangle bitmap; <= 0: column lists).", call. = FALSE)
    as.double(strategy)
}

check_threads <- function(threads) {
    if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads != round(threads) ||
        threads < 0 || threads > 1024)
        stop("threads must be a whole number from 0 to 1024 (1: the calling thread alone, ",
             "0: one per hardware thread).", call. = FALSE)
    as.integer(threads)
}

check_arithmetic <- function(arithmetic) {
    if (!is.character(arithmetic) || length(arithmetic) != 1L || is.na(arithmetic) ||
        !(arithmetic %in% c("exact", "scaled")))
        stop("arithmetic must be \"exact\" (the default) or \"scaled\".", call. = FALSE)
    arithmetic
}

# (row, column) of the 0-based stored entry k of a compressed-column matrix.
entry_position <- function(M, k) {
    c(M@i[k + 1L] + 1L, findInterval(k, M@p))
}

# Q as a dsCMatrix holding its lower triangle, once it is known to be square,
# real, finite and symmetric to rounding (relative 1e-12 in the 1-norm).
check_symmetric <- function(Q, what = "Q") {
    if (is.complex(Q) || (methods::is(Q, "Matrix") && methods::is(Q, "zMatrix")))
        stop(what, " must be real, not complex.", call. = FALSE)
    if (!(methods::is(Q, "Matrix") || (is.matrix(Q) && (is.numeric(Q) || is.logical(Q)))))
        stop(what, " must be a square sparse Matrix (or a numeric matrix), not an object of class '",
             class(Q)[1L], "'.", call. = FALSE)
    if (methods::is(Q, "nMatrix"))
        stop(what, " is a pattern matrix without values; expected a numeric matrix.", call. = FALSE)
    Q <- methods::as(methods::as(Q, "CsparseMatrix"), "dMatrix")
    d <- Q@Dim
    if (d[1L] != d[2L] || d[1L] < 1L)
        stop(what, " must be square and nonempty, not ", d[1L], "-by-", d[2L], ".", call. = FALSE)
    if (methods::is(Q, "triangularMatrix") || methods::is(Q, "diagonalMatrix"))
        Q <- methods::as(Q, "generalMatrix")
    bad <- which(!is.finite(Q@x))
    if (length(bad)) {
        at <- entry_position(Q, bad[1L] - 1L)
        stop(what, " has the non-finite entry ", format(Q@x[bad[1L]]), " at row ", at[1L], ", column ", at[2L],
             "; expected finite values.", call. = FALSE)
    }
    if (!methods::is(Q, "symmetricMatrix")) {
        # A dgCMatrix by now, whose slots the norms of Q - t(Q) and Q then
        # read in C++, once Matrix's own validity check has passed them.
        tryCatch(methods::validObject(Q), error = function(e)
            stop(what, " is not a valid sparse matrix: ", conditionMessage(e), call. = FALSE))
        norms <- .Call(kelmorasel_symmetry_norms, Q)
        asymmetry <- norms[1L]
        scale <- norms[2L]
        if (!(asymmetry <= 1e-12 * scale))
            stop(what, " is not symmetric: the 1-norm of ", what, " - t(", what, ") is ", format(asymmetry),
                 ", of ", what, " ", format(scale), ".", call. = FALSE)
    }
    Q <- Matrix::forceSymmetric(Q, uplo = "L")
    methods::as(Q, "CsparseMatrix")
}

# B for inv_trace: of order n, real, finite and symmetric to rounding.
check_symmetric_of_order <- function(B, n) {
    B <- check_symmetric(B, "B")
    if (B@Dim[1L] != n)
        stop("B must be ", n, "-by-", n, ", not ", B@Dim[1L], "-by-", B@Dim[2L], ".", call. = FALSE)
    B
}

check_factor_object <- function(F) {
    if (!inherits(F, "kelmorasel_factor"))
        stop("F must be a factor made by spd_factor(), not an object of class '", class(F)[1L], "'.",
             call. = FALSE)
    F
}

# A k-by-n matrix with n columns, as a dgCMatrix.
check_columns <- function(B, n, what) {
    if (is.complex(B) || (methods::is(B, "Matrix") && methods::is(B, "zMatrix")))
        stop(what, " must be real, not complex.", call. = FALSE)
    if (!(methods::is(B, "Matrix") || (is.matrix(B) && is.numeric(B))))
        stop(what, " must be a sparse Matrix or a numeric matrix, not an object of class '", class(B)[1L], "'.",
             call. = FALSE)
    B <- methods::as(methods::as(methods::as(B, "CsparseMatrix"), "generalMatrix"), "dMatrix")
    if (ncol(B) != n)
        stop(what, " must have n = ", n, " columns, not ", ncol(B), ".", call. = FALSE)
    if (any(!is.finite(B@x)))
        stop(what, " has non-finite entries; expected finite values.", call. = FALSE)
    B
}
