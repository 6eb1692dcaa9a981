library(testthat)
library(Zarvo)

test_check("Zarvo")
