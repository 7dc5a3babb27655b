\name{spd_factor}
\alias{spd_factor}
\alias{refactor}
\alias{logdet}
\alias{inv_diag}
\alias{inv_pairs}
\alias{inv_pattern}
\alias{inv_combinations}
\alias{inv_blocks}
\alias{inv_constrained_diag}
\alias{inv_trace}
\alias{inv_cost}
\alias{print.kelmorasel_factor}
\title{A Factor of a Sparse SPD Matrix, and Entries of Its Inverse}
\description{
  \code{spd_factor} factors \eqn{Q = P' L L' P} once with the Matrix package's
  CHOLMOD; the \code{inv_} functions then give entries of \eqn{Q^{-1}} in
  \eqn{Q}'s own order, and \code{refactor} factors another matrix of the same
  pattern reusing the analysis, as a loop over parameters does.
}
\usage{
spd_factor(Q, ordering = c("amd", "natural"), threads = 1L, arithmetic = "exact")
refactor(F, Q)
logdet(F)
inv_diag(F, strategy = NULL)
inv_pairs(F, pairs, strategy = NULL)
inv_pattern(F, pairs = NULL, strategy = NULL)
inv_combinations(F, B, strategy = NULL)
inv_blocks(F, sizes, strategy = NULL)
inv_constrained_diag(F, C, strategy = NULL)
inv_trace(F, B, strategy = NULL)
inv_cost(F, pairs = NULL, strategy = NULL)
\method{print}{kelmorasel_factor}(x, \dots)
}
\arguments{
  \item{Q}{a sparse symmetric positive definite matrix (any of Matrix's
    classes, or a numeric matrix): square, real, finite and symmetric to
    rounding (relative \eqn{10^{-12}} in the 1-norm; the lower triangle is
    used).}
  \item{ordering}{the fill-reducing ordering: \code{"amd"} (CHOLMOD's choice)
    or \code{"natural"} (none; often the fastest for banded and Kalman-style
    matrices).}
  \item{threads, arithmetic}{the threads and the arithmetic of the selected
    inversion, as for \code{\link{selected_inverse}}; kept in the factor.}
  \item{F}{a factor made by \code{spd_factor} or \code{refactor}.}
  \item{strategy}{as for \code{\link{selected_inverse}}.}
  \item{pairs}{a k-by-2 matrix of (row, column) positions of \eqn{Q^{-1}},
    whole numbers from 1 to n.}
  \item{B}{for \code{inv_combinations}, a k-by-n matrix (sparse or dense); for
    \code{inv_trace}, an n-by-n sparse symmetric matrix.}
  \item{sizes}{the sizes of consecutive index blocks from index 1, positive
    whole numbers adding up to at most n.}
  \item{C}{a k-by-n constraint matrix of full row rank.}
  \item{x}{a factor, to print.}
  \item{\dots}{ignored.}
}
\details{
  With \eqn{S = Q^{-1}}: \code{inv_diag} is \eqn{diag(S)}, the marginal
  variances of a Gaussian with precision \eqn{Q}; \code{inv_pairs} is
  \eqn{S[i, j]} for each pair; \code{inv_pattern} the lower triangle of
  \eqn{S} on the closed pattern of the factor and the pairs, mapped back to
  \eqn{Q}'s order (entries the ordering moves above the diagonal are mirrored
  below it); \code{inv_combinations} is \eqn{diag(B S B')}, the variances of
  the combinations \eqn{Bx} (observation variances; with \eqn{Q = X'X} and
  \eqn{B = X} the leverages of a design \eqn{X}), computed from \eqn{S} on the
  pattern of \eqn{B'B}, which it requests; \code{inv_blocks} the diagonal
  blocks \eqn{S[r, r]}; \code{inv_constrained_diag} is
  \eqn{diag(S - W (C W)^{-1} W')} with \eqn{W = S C'}, the marginal variances
  under the constraints \eqn{Cx = e} (an intrinsic GMRF's sum-to-zero), by k
  pairs of solves with the factor; \code{inv_trace} is \eqn{tr(S B)}, the
  gradient term of a log-likelihood, from \eqn{S} on \eqn{B}'s pattern;
  \code{logdet} is \eqn{\log\det Q}{log det Q} from the factor's diagonal.

  \code{inv_cost} tells the size of the work of a query before it is made:
  the closed pattern's entry count and the recursion's multiply-subtract
  terms, which the time grows with. Far-apart pairs add fill.

  \code{refactor} refuses a matrix of another pattern than the factor's.

  \code{inv_diag} computes on a plan of the factor's pattern (the closed
  pattern, the supernodes, the threads' schedule) that its first call makes
  and keeps in the factor; \code{refactor} hands it on, so that in a loop of
  refactors each \code{inv_diag} does the numeric work alone, into a result
  that it keeps too.
}
\value{
  \code{spd_factor} and \code{refactor}: a factor, a list of class
  \code{kelmorasel_factor} whose element \code{L} is the lower factor (a
  \code{dtCMatrix}) and \code{perm} the ordering (\eqn{L L' = Q[perm, perm]}).
  \code{logdet}, \code{inv_trace}: a number. \code{inv_diag},
  \code{inv_pairs}, \code{inv_combinations}, \code{inv_constrained_diag}: a
  numeric vector. \code{inv_pattern}: a \code{dsCMatrix} with
  \code{uplo = "L"}. \code{inv_blocks}: a list of dense matrices, one per
  block. \code{inv_cost}: a list with \code{entries} and \code{terms}.
}
\seealso{\code{\link{marginal_variances}}, \code{\link{selected_inverse}}}
\examples{
k <- 20
T <- Matrix::bandSparse(k, k = c(0, 1), diagonals = list(rep(2.2, k), rep(-1, k - 1)), symmetric = TRUE)
Q <- kronecker(T, Matrix::Diagonal(k)) + kronecker(Matrix::Diagonal(k), T)
F <- spd_factor(Q)
v <- inv_diag(F)                                  # diag(solve(Q))
logdet(F)                                         # determinant(Q)$modulus
inv_pairs(F, cbind(c(1, 400), c(2, 1)))

# A loop over a parameter: the analysis is made once
for (theta in c(0.5, 1, 2)) {
    F <- refactor(F, theta * Q)
    print(c(theta, logdet(F), sum(inv_diag(F))))
}
}
