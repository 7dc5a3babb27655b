# Sourced by the Ctrl-C tests of the hosts. interrupt_child PID LOG NAME waits
# until the child PID has written "ready" to LOG, sends it SIGINT a second and a
# half later, and waits for it to end: it fails the test when the child still
# runs 2 s after the signal, and otherwise sets elapsed_ms (from the signal to
# the child's end) and status (the child's exit status).
interrupt_child() {
  local pid=$1 log=$2 name=$3 sent ended
  for _ in $(seq 1 1200); do
    grep -q ready "$log" && break
    sleep 0.1
  done
  sleep 1.5
  kill -INT "$pid"
  sent=$(date +%s%N)
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  ended=$(date +%s%N)
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    echo "FAIL: $name still ran 2 s after SIGINT"; cat "$log"; exit 1
  fi
  wait "$pid"
  status=$?
  elapsed_ms=$(( (ended - sent) / 1000000 ))
  cat "$log"
  echo "$name ended ${elapsed_ms} ms after SIGINT, exit status $status"
}
