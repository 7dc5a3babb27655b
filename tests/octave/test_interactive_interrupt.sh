#!/usr/bin/env bash
# Ctrl-C in an interactive Octave session: octave-cli runs in a terminal (tmux),
# and Ctrl-C is typed at several moments of a call whose closure takes seconds
# (16,000 random pairs on the 600x600 grid), the earliest in its first phases.
# Each time the call must end within a second with "kelmoraSel: interrupted"
# and the prompt back, never silently and never with the result.
#   test_interactive_interrupt.sh OCTAVE MODULE_DIR
set -u
octave=$1
module=$2
session=kelmora-interrupt-$$
pane() { tmux capture-pane -t "$session" -p -S -200; }
wait_for() {  # text, tenths of a second
  for _ in $(seq 1 "$2"); do
    pane | grep -q "$1" && return 0
    sleep 0.1
  done
  return 1
}
# A trailing space: tmux would take a final ";" for its own command separator.
type_line() { tmux send-keys -t "$session" -l "$1 " && tmux send-keys -t "$session" Enter; }
trap 'tmux kill-session -t "$session" 2>/dev/null' EXIT
tmux new-session -d -s "$session" -x 200 -y 50 "$octave --norc --quiet --no-window-system"
if ! wait_for '^octave:1>' 300; then echo "FAIL: no prompt"; pane; exit 1; fi
type_line "addpath('$module'); k = 600; e = ones(k, 1); T = spdiags([-e 2*e -e], -1:1, k, k);"
type_line "A = kron(T, speye(k)) + kron(speye(k), T); p = amd(A); L = chol(A(p, p), 'lower');"
type_line "n = k * k; rand('seed', 1); P = ceil(n * rand(16000, 2)); disp('READY')"
if ! wait_for "^READY" 600; then echo "FAIL: the session did not get ready"; pane | grep -v "^  (" | tail -20; exit 1; fi
round=0
for delay in 0.05 0.3 1.3; do
  round=$((round + 1))
  type_line "Z = kelmoraSel(L, P, $((round % 2))); disp('FINISHED $round')"
  sleep "$delay"
  tmux send-keys -t "$session" C-c
  interrupted=0
  for _ in $(seq 1 10); do
    [ "$(pane | grep -c 'kelmoraSel: interrupted')" -eq "$round" ] && interrupted=1 && break
    sleep 0.1
  done
  if [ "$interrupted" -eq 0 ]; then
    echo "FAIL: Ctrl-C $delay s into call $round gave no interruption within a second"; pane | grep -v "^  (" | tail -20; exit 1
  fi
  if pane | grep -q "^FINISHED $round"; then echo "FAIL: call $round finished"; pane; exit 1; fi
  type_line "disp('PROMPT $round')"
  if ! wait_for "^PROMPT $round" 50; then echo "FAIL: no prompt after call $round"; pane; exit 1; fi
done
echo "test_interactive_interrupt: $round calls interrupted at 0.05, 0.3 and 1.3 s; passed"
