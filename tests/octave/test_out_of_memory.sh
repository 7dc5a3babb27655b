#!/usr/bin/env bash
# Out of memory at every step of a call: octave-cli runs one call whose closed
# pattern fills the whole lower triangle (4.5 million entries from a path
# factor of order 3000 and 3000 pairs), under address-space limits from the
# session's own size up in steps of 10 MB. Each run must end with the result or
# with MATLAB:nomem, never another error or a crash; some run must fail in the
# result's allocation and say so.
#   test_out_of_memory.sh OCTAVE MODULE_DIR
set -u
octave=$1
module=$2
call="addpath('$module');
  n = 3000;
  L = spdiags ([2 * ones(n, 1), ones(n, 1)], [0 -1], n, n);
  try
    Z = kelmoraSel (L, [(1:n)', ones(n, 1)], 0);
    printf ('outcome|ok|%d\n', nnz (Z));
  catch err
    printf ('outcome|%s|%s\n', err.identifier, err.message);
  end"
# The session's own size, in KB, once the module is loaded.
base=$("$octave" --norc --quiet --no-window-system --eval \
  "addpath('$module'); kelmoraSel ('version'); [~, s] = system (sprintf ('ps -o vsz= -p %d', getpid ())); disp (strtrim (s))" \
  2>/dev/null | tail -1)
result_failures=0 successes=0
for extra in $(seq 0 10 600); do
  out=$( (ulimit -v $((base + extra * 1024)); "$octave" --norc --quiet --no-window-system --eval "$call") 2>&1)
  status=$?
  if [ "$status" -ge 128 ]; then echo "FAIL: killed by a signal at +$extra MB: $out"; exit 1; fi
  # Below some size Octave itself cannot start or build L: nothing of ours ran.
  line=$(grep '^outcome|' <<<"$out") || continue
  case "$line" in
    "outcome|ok|4501500") successes=$((successes + 1)); [ "$successes" -ge 2 ] && break ;;
    "outcome|MATLAB:nomem|kelmoraSel: Out of memory. The result, 4501500 entries of inv(A) for n = 3000, takes 72048008 bytes.")
      result_failures=$((result_failures + 1)) ;;
    "outcome|MATLAB:nomem|"*) ;;
    *) echo "FAIL: at +$extra MB: $line"; exit 1 ;;
  esac
done
if [ "$result_failures" -eq 0 ]; then echo "FAIL: no limit made the result's allocation fail"; exit 1; fi
if [ "$successes" -eq 0 ]; then echo "FAIL: no limit let the call finish"; exit 1; fi
echo "test_out_of_memory: $result_failures limits failed in the result's allocation, $successes finished; passed"
