selected_inverse <- function(L, pairs = NULL, strategy = NULL, threads = 1L, arithmetic = "exact") {
    L <- check_factor(L)
    .Call(kelmorasel_selected_inverse, L, check_pairs(pairs), check_strategy(strategy), check_threads(threads),
          check_arithmetic(arithmetic))
}

# entries and terms of selected_inverse(L, pairs), without its numeric work.
factor_cost <- function(L, pairs, strategy) {
    c <- .Call(kelmorasel_cost, L, check_pairs(pairs), check_strategy(strategy))
    list(entries = c[1L], terms = c[2L])
}

values_at <- function(Z, rows, cols) {
    .Call(kelmorasel_values_at, Z, as.integer(rows), as.integer(cols))
}
