# The factor object: Q = P' L L' P from Matrix's CHOLMOD, once per matrix, and
# every query on it in Q's own order. L L' = Q[perm, perm].

spd_factor <- function(Q, ordering = c("amd", "natural"), threads = 1L, arithmetic = "exact") {
    ordering <- match.arg(ordering)
    threads <- check_threads(threads)
    arithmetic <- check_arithmetic(arithmetic)
    Q <- check_symmetric(Q)
    chm <- cholesky_of(Q, function() Matrix::Cholesky(Q, perm = ordering == "amd", LDL = FALSE, super = NA))
    new_factor(chm, Q, threads, arithmetic)
}

refactor <- function(F, Q) {
    F <- check_factor_object(F)
    Q <- check_symmetric(Q)
    if (Q@Dim[1L] != F$n)
        stop("Q must be ", F$n, "-by-", F$n, " as the factored matrix is, not ", Q@Dim[1L], "-by-", Q@Dim[1L], ".",
             call. = FALSE)
    if (!identical(Q@p, F$pattern$p) || !identical(Q@i, F$pattern$i))
        stop("Q has another pattern than the matrix the factor was made for (its lower triangle stores ",
             length(Q@i), " entries, the factor's ", length(F$pattern$i), ", or in other places); ",
             "make a new factor with spd_factor().", call. = FALSE)
    chm <- cholesky_of(Q, function() Matrix::update(F$chm, Q))
    G <- new_factor(chm, Q, F$threads, F$arithmetic)
    # The new factor goes on with F's plan where L's pattern stayed the same.
    if (identical(G$L@p, F$L@p) && identical(G$L@i, F$L@i)) G$kept <- F$kept
    G
}

new_factor <- function(chm, Q, threads, arithmetic) {
    n <- Q@Dim[1L]
    L <- methods::as(chm, "CsparseMatrix")
    perm <- if (length(chm@perm)) chm@perm + 1L else seq_len(n)
    inverse <- integer(n)
    inverse[perm] <- seq_len(n)
    # `kept` holds the plan of inv_diag once it is made (an environment, so
    # that a call can keep it in the factor that R passed by value).
    structure(list(chm = chm, L = L, perm = perm, inverse = inverse, n = n, threads = threads,
                   arithmetic = arithmetic, pattern = list(p = Q@p, i = Q@i), kept = new.env(parent = emptyenv())),
              class = "kelmorasel_factor")
}

# The plan for L's pattern that inv_diag runs on, made at its first call (or
# anew for a factor read back from a file, whose plan did not come with it).
kept_plan <- function(F, strategy) {
    plan <- F$kept$plan
    if (is.null(plan) || !.Call(kelmorasel_plan_alive, plan))
        plan <- F$kept$plan <- .Call(kelmorasel_plan, F$L, check_strategy(strategy), F$threads, F$arithmetic)
    plan
}

# CHOLMOD's factorization; Matrix reports a matrix that is not positive
# definite by a warning and a factor that stops short, which must not be used.
cholesky_of <- function(Q, factorize) {
    refuse <- function(condition) {
        if (grepl("positive definite", conditionMessage(condition)))
            stop("Q is not positive definite: its Cholesky factorization fails.", call. = FALSE)
    }
    withCallingHandlers(tryCatch(factorize(), error = function(e) {
        refuse(e)
        stop(e)
    }), warning = refuse)
}

print.kelmorasel_factor <- function(x, ...) {
    cat("kelmorasel factor of a ", x$n, "-by-", x$n, " SPD matrix: nnz(L) = ", length(x$L@i), ", ",
        x$threads, " thread", if (x$threads != 1L) "s", "\n", sep = "")
    invisible(x)
}

logdet <- function(F) {
    F <- check_factor_object(F)
    2 * sum(log(Matrix::diag(F$L)))
}

# Z in the factor's order on the closed pattern of L and the pairs (already
# in the factor's order).
permuted_inverse <- function(F, pairs = NULL, strategy = NULL) {
    selected_inverse(F$L, pairs, strategy = strategy, threads = F$threads, arithmetic = F$arithmetic)
}

# The positions, 1-based in Q's order, as pairs in the factor's order.
to_factor_order <- function(F, rows, cols) {
    cbind(F$inverse[rows], F$inverse[cols])
}

inv_diag <- function(F, strategy = NULL) {
    F <- check_factor_object(F)
    v <- numeric(F$n)
    v[F$perm] <- .Call(kelmorasel_plan_diagonal, kept_plan(F, strategy), F$L)
    v
}

inv_pairs <- function(F, pairs, strategy = NULL) {
    F <- check_factor_object(F)
    P <- check_positions(pairs, F$n)
    Pq <- to_factor_order(F, P[, 1L], P[, 2L])
    values_at(permuted_inverse(F, Pq, strategy), Pq[, 1L], Pq[, 2L])
}

inv_pattern <- function(F, pairs = NULL, strategy = NULL) {
    F <- check_factor_object(F)
    P <- check_positions(pairs, F$n)
    Z <- permuted_inverse(F, to_factor_order(F, P[, 1L], P[, 2L]), strategy)
    r <- F$perm[Z@i + 1L]
    c <- F$perm[rep.int(seq_len(F$n), diff(Z@p))]
    T <- methods::new("dsTMatrix", i = pmax(r, c) - 1L, j = pmin(r, c) - 1L, x = Z@x, Dim = Z@Dim, uplo = "L")
    methods::as(T, "CsparseMatrix")
}

# inv(Q) on the lower triangle of a symmetric pattern given as (rows, cols),
# rows >= cols, in Q's order.
inverse_on <- function(F, rows, cols, strategy) {
    Pq <- to_factor_order(F, rows, cols)
    values_at(permuted_inverse(F, Pq, strategy), Pq[, 1L], Pq[, 2L])
}

# The lower triangle's positions of a symmetric sparse matrix, with its values.
lower_entries <- function(S) {
    T <- methods::as(Matrix::forceSymmetric(S, uplo = "L"), "TsparseMatrix")
    list(i = T@i + 1L, j = T@j + 1L, x = T@x)
}

inv_combinations <- function(F, B, strategy = NULL) {
    F <- check_factor_object(F)
    B <- check_columns(B, F$n, "B")
    pattern <- B
    pattern@x[] <- 1
    g <- lower_entries(Matrix::crossprod(pattern))
    S <- methods::new("dsTMatrix", i = g$i - 1L, j = g$j - 1L, x = inverse_on(F, g$i, g$j, strategy),
                      Dim = c(F$n, F$n), uplo = "L")
    S <- methods::as(S, "CsparseMatrix")
    as.numeric(Matrix::rowSums((B %*% S) * B))
}

inv_blocks <- function(F, sizes, strategy = NULL) {
    F <- check_factor_object(F)
    if (!is.numeric(sizes) || !length(sizes) || any(!is.finite(sizes) | sizes < 1 | sizes != round(sizes)) ||
        sum(sizes) > F$n)
        stop("sizes must be positive whole numbers adding up to at most n = ", F$n, ".", call. = FALSE)
    sizes <- as.integer(sizes)
    first <- cumsum(c(0L, sizes))[seq_along(sizes)]
    # Each block's lower triangle column by column, the order of block[lower.tri(block, diag = TRUE)].
    at <- do.call(rbind, lapply(seq_along(sizes), function(b) {
        first[b] + which(lower.tri(diag(sizes[b]), diag = TRUE), arr.ind = TRUE)
    }))
    values <- split(inverse_on(F, at[, 1L], at[, 2L], strategy), rep.int(seq_along(sizes), sizes * (sizes + 1L) / 2L))
    Map(function(m, v) {
        block <- matrix(0, m, m)
        block[lower.tri(block, diag = TRUE)] <- v
        block[upper.tri(block)] <- t(block)[upper.tri(block)]
        block
    }, sizes, values, USE.NAMES = FALSE)
}

inv_constrained_diag <- function(F, C, strategy = NULL) {
    F <- check_factor_object(F)
    C <- check_columns(C, F$n, "C")
    W <- as.matrix(Matrix::solve(F$chm, Matrix::t(C), system = "A"))
    CW <- as.matrix(C %*% W)
    k <- nrow(CW)
    if (!(rcond(CW) > 10 * k * .Machine$double.eps))
        stop("C is rank-deficient (the reciprocal condition number of C inv(Q) t(C) is ", format(rcond(CW)),
             "); expected a constraint matrix of full row rank.", call. = FALSE)
    inv_diag(F, strategy) - rowSums((W %*% solve(CW)) * W)
}

inv_trace <- function(F, B, strategy = NULL) {
    F <- check_factor_object(F)
    B <- check_symmetric_of_order(B, F$n)
    e <- lower_entries(B)
    z <- inverse_on(F, e$i, e$j, strategy)
    off <- e$i != e$j
    sum(z[!off] * e$x[!off]) + 2 * sum(z[off] * e$x[off])
}

inv_cost <- function(F, pairs = NULL, strategy = NULL) {
    F <- check_factor_object(F)
    P <- check_positions(pairs, F$n)
    factor_cost(F$L, to_factor_order(F, P[, 1L], P[, 2L]), strategy)
}

marginal_variances <- function(Q, constr = NULL, threads = 1L, arithmetic = "exact") {
    F <- spd_factor(Q, threads = threads, arithmetic = arithmetic)
    if (is.null(constr)) return(inv_diag(F))
    if (!is.list(constr) || is.null(constr$A))
        stop("constr must be NULL or list(A = C, e = e), a k-by-n constraint matrix C and its right-hand side e.",
             call. = FALSE)
    # The variances do not depend on e, which moves the mean alone.
    if (!is.null(constr$e) && (!is.numeric(constr$e) || length(constr$e) != NROW(constr$A)))
        stop("constr$e must hold one number per row of constr$A (", NROW(constr$A), "), not ",
             length(constr$e), ".", call. = FALSE)
    inv_constrained_diag(F, constr$A)
}
