library(testthat)
library(kelmorasel)

test_check("kelmorasel")
