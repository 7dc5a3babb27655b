#!/usr/bin/env bash
# Ctrl-C in a long call of the R package: Rscript runs a call of several
# seconds, gets SIGINT a second and a half into it, and must end within a second
# of the signal: the call ends with R's interrupt, everything released, and R
# goes on to make another call. On THREADS threads (default 1).
#   test_interrupt.sh R_LIBRARY [THREADS]
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../support/interrupt_child.sh"
library=$1
threads=${2:-1}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
R_LIBS="$library" Rscript -e "
  suppressMessages(library(kelmorasel))
  # A dense lower factor: its m^3/6 terms take seconds.
  m <- 6500L
  p <- c(0L, cumsum(m:1))
  i <- unlist(lapply(0:(m - 1L), function(j) j:(m - 1L)))
  x <- rep(1e-3, length(i))
  x[p[-(m + 1L)] + 1L] <- 1
  L <- methods::new('dgCMatrix', p = p, i = i, x = x, Dim = c(m, m))
  cat('ready\n')
  outcome <- tryCatch({ selected_inverse(L, threads = $threads); 'finished' },
                      interrupt = function(condition) 'interrupted')
  cat(outcome, '\n')
  rm(L)
  small <- methods::new('dgCMatrix', p = c(0L, 2L, 3L), i = c(0L, 1L, 1L), x = c(2, 1, 1), Dim = c(2L, 2L))
  cat('went on:', selected_inverse(small)@x, '\n')" > "$log" 2>&1 &
interrupt_child $! "$log" Rscript
if [ "$status" -ne 0 ]; then echo "FAIL: exit status $status"; exit 1; fi
if grep -q finished "$log"; then echo "FAIL: the call was not interrupted"; exit 1; fi
if ! grep -q interrupted "$log"; then echo "FAIL: no interrupt reached R"; exit 1; fi
if ! grep -q 'went on: 0.5 -0.5 1' "$log"; then echo "FAIL: R did not go on"; exit 1; fi
if [ "$elapsed_ms" -gt 1000 ]; then echo "FAIL: more than a second after the signal"; exit 1; fi
echo "test_interrupt: passed"
