# The factor object against the dense inverse, on a grid and a random SPD matrix.
cases <- list(grid = function() grid_precision(12), random = function() random_spd(150, 0.02, 7))

for (name in names(cases)) {
    Q <- cases[[name]]()
    n <- nrow(Q)
    S <- solve(as.matrix(Q))
    tol <- 1e-12 * max(abs(S))

    test_that(paste("every query agrees with solve(Q):", name), {
        F <- spd_factor(Q)
        expect_lt(max(abs(inv_diag(F) - diag(S))), tol)
        P <- cbind(c(1, n, 5, 7), c(n, 1, 5, 2))
        expect_lt(max(abs(inv_pairs(F, P) - S[P])), tol)
        Z <- inv_pattern(F, P)
        expect_s4_class(Z, "dsCMatrix")
        at <- cbind(Z@i + 1L, rep.int(seq_len(n), diff(Z@p)))
        expect_true(all(at[, 1L] >= at[, 2L]))
        expect_lt(max(abs(Z@x - S[at])), tol)
        set.seed(3)
        B <- Matrix::rsparsematrix(40, n, 0.03)
        expect_lt(max(abs(inv_combinations(F, B) - diag(as.matrix(B %*% S %*% Matrix::t(B))))), 1e-11)
        blocks <- inv_blocks(F, c(3, 5, 4))
        expect_length(blocks, 3L)
        expect_lt(max(abs(blocks[[2]] - S[4:8, 4:8])), tol)
        C <- rbind(rep(1, n), c(rep(1, 10), rep(0, n - 10)))
        W <- S %*% t(C)
        expect_lt(max(abs(inv_constrained_diag(F, C) - diag(S - W %*% solve(C %*% W) %*% t(W)))), 1e-11)
        Bs <- Matrix::forceSymmetric(Matrix::rsparsematrix(n, n, 0.02))
        expect_lt(abs(inv_trace(F, Bs) - sum(diag(S %*% as.matrix(Bs)))), 1e-11 * max(1, abs(sum(diag(S %*% as.matrix(Bs))))))
        expect_lt(abs(logdet(F) - as.numeric(determinant(as.matrix(Q))$modulus)), 1e-12 * n)
        cost <- inv_cost(F, P)
        expect_identical(cost$entries, as.numeric(length(Z@x)))
        expect_gt(cost$terms, 0)
        expect_lt(max(abs(inv_diag(spd_factor(Q, ordering = "natural")) - diag(S))), tol)
    })

    test_that(paste("queries give selected_inverse's bits on the factor, for every thread count:", name), {
        F <- spd_factor(Q)
        Z <- selected_inverse(F$L)
        v <- numeric(n)
        v[F$perm] <- Matrix::diag(Z)
        expect_true(same_bits(inv_diag(F), v))
        expect_true(same_bits(inv_diag(spd_factor(Q, threads = 3L)), v))
        expect_true(same_bits(marginal_variances(Q), v))
    })
}

test_that("refactor reuses the analysis: the bits of a fresh factor, and another pattern refused", {
    Q <- grid_precision(15)
    F <- spd_factor(Q)
    for (theta in c(0.5, 2, 7)) {
        Q2 <- Q * theta + Matrix::Diagonal(nrow(Q), theta)
        G <- refactor(F, Q2)
        fresh <- spd_factor(Q2)
        expect_identical(G$perm, F$perm)
        expect_identical(G$L@i, F$L@i)
        expect_equal(inv_diag(G), inv_diag(fresh), tolerance = 1e-13)
        expect_equal(logdet(G), logdet(fresh), tolerance = 1e-13)
        v <- numeric(nrow(Q))
        v[G$perm] <- Matrix::diag(selected_inverse(G$L))
        expect_true(same_bits(inv_diag(G), v))
    }
    other <- Q
    other[nrow(Q), 1] <- other[1, nrow(Q)] <- -0.1
    expect_error(refactor(F, other), "Q has another pattern than the matrix the factor was made for", fixed = TRUE)
    expect_error(refactor(F, Matrix::Diagonal(nrow(Q) + 1) * 1),
                 paste0("Q must be ", nrow(Q), "-by-", nrow(Q), " as the factored matrix is, not ", nrow(Q) + 1, "-by-",
                        nrow(Q) + 1, "."), fixed = TRUE)
    expect_error(refactor(F, Q - 5 * Matrix::Diagonal(nrow(Q))), "Q is not positive definite", fixed = TRUE)
})

test_that("inv_diag runs on the factor's plan: the same bits after a refactor and after a save and reload", {
    Q <- grid_precision(15)
    # diag(Z) by a whole call of its own, in Q's order.
    alone <- function(F) {
        w <- numeric(nrow(Q))
        w[F$perm] <- Matrix::diag(selected_inverse(F$L))
        w
    }
    F <- spd_factor(Q)
    v <- inv_diag(F)
    expect_true(same_bits(v, alone(F)))
    G <- refactor(F, Q * 2 + Matrix::Diagonal(nrow(Q)))
    expect_identical(G$kept, F$kept)
    expect_true(same_bits(inv_diag(G), alone(G)))
    expect_false(same_bits(inv_diag(G), v))
    expect_true(same_bits(inv_diag(F), v))
    path <- tempfile(fileext = ".rds")
    on.exit(unlink(path))
    saveRDS(F, path)
    expect_true(same_bits(inv_diag(readRDS(path)), v))
    broken <- F
    broken$L@x <- broken$L@x[-1L]
    broken$kept <- new.env()
    expect_error(inv_diag(broken))
})

test_that("marginal_variances takes INLA's constraint form", {
    Q <- grid_precision(10)
    S <- solve(as.matrix(Q))
    C <- matrix(1, 1, nrow(Q))
    W <- S %*% t(C)
    expected <- diag(S - W %*% solve(C %*% W) %*% t(W))
    expect_lt(max(abs(marginal_variances(Q, constr = list(A = C, e = 0)) - expected)), 1e-13)
    expect_equal(marginal_variances(Q, constr = list(A = C)), marginal_variances(Q, constr = list(A = C, e = 3)))
})

test_that("every refused matrix and argument of the factor functions says what is wrong", {
    Q <- grid_precision(6)
    F <- spd_factor(Q)
    nan <- Q
    nan[3, 2] <- NaN
    inf <- Q
    inf[2, 3] <- Inf
    asym <- Q
    asym[3, 2] <- 5
    cases <- list(
        list(quote(spd_factor(nan)), "Q has the non-finite entry NaN at row 3, column 2; expected finite values."),
        list(quote(spd_factor(inf)), "Q has the non-finite entry Inf at row 2, column 3; expected finite values."),
        list(quote(spd_factor(asym)), "Q is not symmetric: the 1-norm of Q - t(Q) is 6"),
        list(quote(spd_factor(Q - 5 * Matrix::Diagonal(36))), "Q is not positive definite"),
        list(quote(spd_factor(as.matrix(Q) + 0i)), "Q must be real, not complex."),
        list(quote(spd_factor(Q[, 1:5])), "Q must be square and nonempty, not 36-by-5."),
        list(quote(spd_factor("Q")), "Q must be a square sparse Matrix (or a numeric matrix), not an object of class 'character'."),
        list(quote(spd_factor(Q, ordering = "metis")), "'arg' should be one of"),
        list(quote(inv_diag(Q)), "F must be a factor made by spd_factor(), not an object of class 'dgCMatrix'."),
        list(quote(inv_pairs(F, cbind(0, 1))), "pairs must hold whole numbers from 1 to n = 36; row 1 is (0, 1)."),
        list(quote(inv_pairs(F, cbind(c(1, 2), c(1, 2.5)))), "pairs must hold whole numbers from 1 to n = 36; row 2 is (2, 2.5)."),
        list(quote(inv_combinations(F, matrix(1, 2, 35))), "B must have n = 36 columns, not 35."),
        list(quote(inv_combinations(F, matrix(NaN, 2, 36))), "B has non-finite entries; expected finite values."),
        list(quote(inv_blocks(F, c(30, 7))), "sizes must be positive whole numbers adding up to at most n = 36."),
        list(quote(inv_blocks(F, 0)), "sizes must be positive whole numbers adding up to at most n = 36."),
        list(quote(inv_constrained_diag(F, rbind(rep(1, 36), rep(2, 36)))), "C is rank-deficient"),
        list(quote(inv_trace(F, Matrix::Diagonal(35))), "B must be 36-by-36, not 35-by-35."),
        list(quote(inv_trace(F, asym)), "B is not symmetric"),
        list(quote(marginal_variances(Q, constr = matrix(1, 1, 36))), "constr must be NULL or list(A = C, e = e)"),
        list(quote(marginal_variances(Q, constr = list(A = matrix(1, 1, 36), e = c(0, 0)))),
             "constr$e must hold one number per row of constr$A (1), not 2."))
    for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
    tampered <- as(asym, "generalMatrix")
    tampered@i[5] <- 100L
    expect_error(spd_factor(tampered), "Q is not a valid sparse matrix: ", fixed = TRUE)
})

test_that("the asymmetry a refusal reports is Matrix's own norm of Q - t(Q), bit for bit", {
    set.seed(7)
    for (k in 1:4) {
        A <- Matrix::rsparsematrix(60, 60, 0.1)
        A <- A + Matrix::t(A) + 10 * Matrix::Diagonal(60)
        A[sample(60, 1), sample(60, 1)] <- stats::rnorm(1)
        A <- as(as(A, "CsparseMatrix"), "generalMatrix")
        expected <- c(Matrix::norm(A - Matrix::t(A), "1"), Matrix::norm(A, "1"))
        expect_identical(.Call(kelmorasel:::kelmorasel_symmetry_norms, A), expected)
    }
})

test_that("10^4 calls leave R's memory where it was", {
    skip_if_not(file.exists("/proc/self/status"))
    golden <- read_golden("random_pairs")
    rss <- function() {
        status <- readLines("/proc/self/status")
        as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", status[startsWith(status, "VmRSS")]))
    }
    used <- function() sum(gc()[, 1L])
    # R's heap grows to its steady size over the first calls.
    for (k in 1:10000) selected_inverse(golden$L, golden$pairs)
    cells <- used()
    before <- rss()
    for (k in 1:10000) selected_inverse(golden$L, golden$pairs)
    # A result kept by each call would be 10^4 results: gigabytes here.
    expect_lt(used() - cells, 1000)
    expect_lt(rss() - before, 16384)
})
