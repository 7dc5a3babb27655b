\name{marginal_variances}
\alias{marginal_variances}
\title{Marginal Variances of a Gaussian Markov Random Field}
\description{
  \eqn{diag(Q^{-1})}{diag(solve(Q))} for a sparse precision matrix \eqn{Q},
  optionally under linear constraints, in one call.
}
\usage{
marginal_variances(Q, constr = NULL, threads = 1L, arithmetic = "exact")
}
\arguments{
  \item{Q}{a sparse symmetric positive definite precision matrix, as for
    \code{\link{spd_factor}}.}
  \item{constr}{\code{NULL}, or \code{list(A = C, e = e)}: a k-by-n constraint
    matrix \eqn{C} of full row rank and its right-hand side \eqn{e}, the
    constraints \eqn{Cx = e} (as INLA's \code{qinv} takes them). The variances
    do not depend on \eqn{e}, which moves the mean alone.}
  \item{threads, arithmetic}{the threads and the arithmetic of the selected
    inversion, as for \code{\link{selected_inverse}}.}
}
\value{
  The marginal variances, a numeric vector in \eqn{Q}'s order:
  \code{inv_diag(spd_factor(Q))}, or \code{inv_constrained_diag} under the
  constraints.
}
\seealso{\code{\link{spd_factor}}}
\examples{
k <- 30
T <- Matrix::bandSparse(k, k = c(0, 1), diagonals = list(rep(2.1, k), rep(-1, k - 1)), symmetric = TRUE)
Q <- kronecker(T, Matrix::Diagonal(k)) + kronecker(Matrix::Diagonal(k), T)
v <- marginal_variances(Q)
v0 <- marginal_variances(Q, constr = list(A = matrix(1, 1, k * k), e = 0))   # sum to zero
}
