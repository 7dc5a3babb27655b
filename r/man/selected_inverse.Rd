\name{selected_inverse}
\alias{selected_inverse}
\title{The Inverse of L L' on the Closed Pattern of L}
\description{
  The lower triangle of \eqn{Z = (L L')^{-1}} on the closed pattern: every
  stored position of \eqn{L}, every requested pair, and every position the
  recursion needs to compute those.
}
\usage{
selected_inverse(L, pairs = NULL, strategy = NULL, threads = 1L, arithmetic = "exact")
}
\arguments{
  \item{L}{the sparse lower Cholesky factor: a \code{dtCMatrix} with
    \code{uplo = "L"} (or a \code{dgCMatrix} holding a lower triangle), every
    column storing its diagonal first and its rows ascending, as
    \code{as(Cholesky(Q, LDL = FALSE), "CsparseMatrix")} gives it. Its values
    and rows are read in place. A zero on the diagonal is accepted and gives
    infinities and \code{NaN}. Never pass the unit-lower factor of an
    \eqn{L_1 D L_1'}{L1 D L1'} factorization: use
    \code{L1 \%*\% Diagonal(x = sqrt(d))}.}
  \item{pairs}{\code{NULL}, or a numeric k-by-2 matrix of further (row,
    column) positions, counted from 1, each rounded to the nearest integer
    (halves upward). A pair above the diagonal is taken as its mirror below it;
    repeats and positions already in \eqn{L} add nothing.}
  \item{strategy}{how the pattern is closed; the result is the same either
    way. \code{NULL} or > 0: a triangle bitmap of \eqn{n(n+1)/16} bytes (column
    lists when it cannot be had); <= 0: column lists, whose memory grows with
    the pattern only.}
  \item{threads}{threads that compute the numbers, the calling one among them:
    1 (the default) the calling thread alone, 0 one per CPU that R may run
    on (its affinity, as taskset sets it), at most 1024; a count above those
    CPUs is cut to them. The result is the same, bit for bit, for every
    count.}
  \item{arithmetic}{how each term of the recursion rounds: \code{"exact"}
    (the default), \eqn{(Z_{gr} L_{gi}) (1/L_{ii})}{(Z[g, r] * L[g, i]) * (1 / L[i, i])},
    two rounded multiplies; or \code{"scaled"},
    \eqn{Z_{gr} (L_{gi} (1/L_{ii}))}{Z[g, r] * (L[g, i] * (1 / L[i, i]))}, with
    \eqn{L}'s entry scaled by its column's reciprocal diagonal first: one
    rounded multiply per term, faster where dense supernodes dominate (large
    3-D problems), as accurate, with bits of its own. Either gives the same
    bits on every thread count and machine.}
}
\value{
  A \code{dsCMatrix} with \code{uplo = "L"} holding the lower triangle of
  \eqn{Z} on the closed pattern; positions outside it are not computed and
  read as 0. The same bits as the C++ driver, the MEX module and the Python
  package for the same \code{L} and pairs.
}
\seealso{\code{\link{spd_factor}} to work in \eqn{Q}'s own order.}
\examples{
L <- Matrix::sparseMatrix(i = c(1, 2, 2), j = c(1, 1, 2), x = c(2, 1, 1), triangular = TRUE)
selected_inverse(L)        # the lower triangle of solve(L \%*\% t(L))

# The marginal variances of a GMRF, in Q's own order
Q <- Matrix::bandSparse(50, k = c(0, 1), diagonals = list(rep(2.5, 50), rep(-1, 49)), symmetric = TRUE)
chm <- Matrix::Cholesky(Q, LDL = FALSE)
Z <- selected_inverse(as(chm, "CsparseMatrix"))
v <- numeric(50)
v[chm@perm + 1L] <- Matrix::diag(Z)
all.equal(v, diag(solve(as.matrix(Q))))
}
