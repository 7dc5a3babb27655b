test_that("the result has the C++ driver's bits for the recorded cases", {
    for (name in c("grid2d_amd", "random_pairs", "zero_diagonals")) {
        golden <- read_golden(name)
        Z <- selected_inverse(golden$L, golden$pairs)
        expect_s4_class(Z, "dsCMatrix")
        expect_identical(Z@uplo, "L")
        expect_identical(Z@p, golden$result$p, label = name)
        expect_identical(Z@i, golden$result$i, label = name)
        expect_true(same_bits(Z@x, golden$result$x), label = name)
        expect_true(validObject(Z))
    }
})

test_that("the same bits on every thread count, for both strategies and for a dtCMatrix", {
    golden <- read_golden("random_pairs")
    L <- methods::as(golden$L, "triangularMatrix")
    expect_s4_class(L, "dtCMatrix")
    one <- selected_inverse(golden$L, golden$pairs)
    for (threads in c(2L, 4L)) for (strategy in list(NULL, 0, 1)) {
        Z <- selected_inverse(L, golden$pairs, strategy = strategy, threads = threads)
        expect_identical(Z@i, one@i)
        expect_true(same_bits(Z@x, one@x))
    }
})

test_that("the scaled arithmetic gives its recorded bits on every thread count, and in the factor", {
    for (name in c("random_pairs", "zero_diagonals")) {
        golden <- read_golden(name)
        expected <- read_golden_scaled(name)
        for (threads in c(1L, 4L)) {
            Z <- selected_inverse(golden$L, golden$pairs, threads = threads, arithmetic = "scaled")
            expect_identical(Z@i, golden$result$i, label = name)
            expect_true(same_bits(Z@x, expected), label = name)
        }
    }
    Q <- grid_precision(12)
    S <- solve(as.matrix(Q))
    F <- spd_factor(Q, arithmetic = "scaled")
    v <- inv_diag(F)
    expect_lt(max(abs(v - diag(S))), 1e-12 * max(abs(S)))
    # Matrix's update() gives a factor of other rounding than Cholesky()'s.
    G <- refactor(F, Q)
    expect_identical(G$arithmetic, "scaled")
    expect_true(same_bits(inv_diag(G), Matrix::diag(selected_inverse(G$L, arithmetic = "scaled"))[G$inverse]))
    expect_true(same_bits(marginal_variances(Q, arithmetic = "scaled"), v))
})

test_that("inv(L L') on L's pattern agrees with the dense inverse", {
    Q <- random_spd(120, 0.03, 1)
    L <- methods::as(Matrix::Cholesky(Q, perm = FALSE, LDL = FALSE), "CsparseMatrix")
    S <- solve(as.matrix(Q))
    Z <- selected_inverse(L, cbind(120, 1))
    rows <- Z@i + 1L
    cols <- rep.int(seq_len(120), diff(Z@p))
    expect_lt(max(abs(Z@x - S[cbind(rows, cols)])), 1e-12 * max(abs(S)))
    expect_true(any(rows == 120 & cols == 1))
})

test_that("every refused factor and argument says what is wrong", {
    golden <- read_golden("grid2d_amd")
    L <- golden$L
    upper <- Matrix::t(methods::as(L, "triangularMatrix"))
    # Slots set after construction, past Matrix's own validity check.
    unsorted <- Matrix::Diagonal(3, x = 1)
    unsorted <- methods::as(methods::as(unsorted, "generalMatrix"), "CsparseMatrix")
    unsorted@p <- c(0L, 3L, 4L, 5L)
    unsorted@i <- c(0L, 2L, 1L, 1L, 2L)
    unsorted@x <- rep(1, 5)
    shortRows <- L
    shortRows@i <- L@i[1:10]
    cases <- list(
        list(quote(selected_inverse(as.matrix(L))),
             "L must be a sparse lower triangular dtCMatrix (or a dgCMatrix holding a lower triangle), not an object of class 'matrix'."),
        list(quote(selected_inverse(upper)), "L is upper triangular (uplo = \"U\"); pass t(L), the lower factor."),
        list(quote(selected_inverse(methods::new("dtCMatrix", p = c(0L, 1L, 1L, 1L), i = 1L, x = 0.5, Dim = c(3L, 3L),
                                                 uplo = "L", diag = "U"))),
             "L has a unit diagonal that it does not store (diag = \"U\"); a Cholesky factor stores its diagonal."),
        list(quote(selected_inverse(unsorted)),
             "The rows of column 1 of the factor are not strictly ascending (entry 3 of the column, row 2)."),
        list(quote(selected_inverse(methods::as(Matrix::t(methods::as(L, "generalMatrix")), "CsparseMatrix"))),
             "Column 3 of the factor does not store its diagonal first (row 1 comes first)"),
        list(quote(selected_inverse(shortRows)), "The factor's row or value array is shorter than its 1780 stored entries."),
        list(quote(selected_inverse(L, cbind(1, 225))),
             "Requested pair 1 has column 225; expected a finite value that rounds to 1..224."),
        list(quote(selected_inverse(L, cbind(c(1, NA), c(1, 1)))),
             "Requested pair 2 has row nan; expected a finite value that rounds to 1..224."),
        list(quote(selected_inverse(L, c(1, 2))), "pairs must be a numeric k-by-2 matrix of (row, column) positions, counted from 1."),
        list(quote(selected_inverse(L, threads = 1025)), "threads must be a whole number from 0 to 1024"),
        list(quote(selected_inverse(L, threads = 1.5)), "threads must be a whole number from 0 to 1024"),
        list(quote(selected_inverse(L, strategy = "bitmap")), "strategy must be NULL or one number"),
        list(quote(selected_inverse(L, arithmetic = "fast")), "arithmetic must be \"exact\" (the default) or \"scaled\"."),
        list(quote(spd_factor(Matrix::Diagonal(3), arithmetic = c("exact", "scaled"))),
             "arithmetic must be \"exact\" (the default) or \"scaled\"."))
    for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a pair is rounded to the nearest position, halves upward, and mirrored", {
    golden <- read_golden("grid2d_amd")
    Z <- selected_inverse(golden$L, cbind(c(224.4, 0.5), c(1, 223.5)))
    exact <- selected_inverse(golden$L, cbind(c(224, 224), c(1, 1)))
    expect_identical(Z@i, exact@i)
    expect_true(same_bits(Z@x, exact@x))
})
