\name{kelmorasel-package}
\alias{kelmorasel-package}
\alias{kelmorasel}
\docType{package}
\title{Selected Inversion of Sparse Symmetric Positive Definite Matrices}
\description{
  Entries of \eqn{Z = Q^{-1}}{Z = inv(Q)} for a large sparse symmetric positive
  definite matrix \eqn{Q = L L'}, computed from its sparse lower Cholesky factor
  \eqn{L} by the Takahashi recursion, without forming \eqn{Q^{-1}}: marginal
  variances of a Gaussian Markov random field, observation variances,
  covariance blocks of a Kalman smoother, leverages, traces for gradients. The
  result is exact to rounding and the same, bit for bit, on every run, machine
  and thread count.

  \code{\link{selected_inverse}} works on a factor you have;
  \code{\link{spd_factor}} factors \eqn{Q} with the Matrix package's CHOLMOD and
  answers every query in \eqn{Q}'s own order, reusing the factor's analysis for
  new matrices of the same pattern (\code{\link{refactor}});
  \code{\link{marginal_variances}} is the one call for the commonest need.

  Positions count from 1. Refusals are R errors whose messages say what was
  wrong and what is expected. A long call stops on an interrupt (Ctrl-C), with
  everything released.
}
\seealso{\code{\link[Matrix]{Cholesky}}}
\keyword{package}
