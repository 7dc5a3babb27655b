#!/usr/bin/env bash
# Ctrl-C in a long call: octave-cli runs a call of about ten seconds, gets SIGINT
# a second and a half into it, and must end within a second of the signal, with
# the module's error and without a crash; on THREADS threads (default 1).
#   test_interrupt.sh OCTAVE MODULE_DIR [THREADS]
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../support/interrupt_child.sh"
octave=$1
module=$2
export KELMORA_NUM_THREADS=${3:-1}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$octave" --norc --quiet --no-window-system --eval "
  addpath('$module');
  k = 45; e = ones (k, 1); T = spdiags ([-e, 2 * e, -e], -1:1, k, k); I = speye (k);
  A = kron (kron (T, I), I) + kron (kron (I, T), I) + kron (kron (I, I), T);
  [L, flag] = chol (A(amd (A), amd (A)), 'lower');
  printf ('ready\n'); fflush (stdout);
  Z = kelmoraSel (L, 0);
  printf ('finished\n');" > "$log" 2>&1 &
interrupt_child $! "$log" octave-cli
if [ "$status" -ge 128 ]; then echo "FAIL: killed by a signal"; exit 1; fi
if grep -q finished "$log"; then echo "FAIL: the call was not interrupted"; exit 1; fi
if ! grep -q 'kelmoraSel: interrupted' "$log"; then echo "FAIL: no interruption error"; exit 1; fi
if [ "$elapsed_ms" -gt 1000 ]; then echo "FAIL: more than a second after the signal"; exit 1; fi
echo "test_interrupt: passed"
