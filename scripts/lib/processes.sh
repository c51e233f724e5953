# Shell helpers shared by the end-to-end scripts (bench/e2e_bench.sh, scripts/soak.sh,
# scripts/main-job.sh): checking what they need, stopping
# processes, waiting for a line in a log, and reading a process's figures from /proc.
# Source it from bash; it defines functions only.

# Stops one process: SIGNAL (default SIGINT: the client closes its tunnel gracefully, giving
# in-flight requests up to 10 s) first, SIGKILL if it is still there after LIMIT seconds (default
# 15). Returns 0; the caller may read the exit status with `wait` only if it is not a child.
stop_process() {
  local pid=$1 signal=${2:-INT} limit=${3:-15} i
  kill -"$signal" "$pid" 2>/dev/null || return 0
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Waits until file $1 has a line matching $2, for at most $3 seconds; prints the line.
wait_for_line() {
  local file=$1 pattern=$2 limit=$3 line i
  for ((i = 0; i < limit * 10; i++)); do
    if line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  echo "timed out waiting for /$pattern/ in $file" >&2
  tail -n 20 "$file" >&2 || true
  return 1
}

# Fields of /proc/PID/status, in kB or plain numbers.
proc_status() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
# Fields of /proc/PID/stat after the command name, which may hold blanks: utime + stime in ticks.
cpu_ticks() { sed -E 's/^.*\) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
open_descriptors() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Exits with a message unless BUILD_DIR ($1) holds the executables the end-to-end scripts start
# (pravellix, pravellix-server, bench/static_server) and every other argument names a command on
# the PATH.
require_programs() {
  local build=$1 tool
  shift
  for tool in "$build/pravellix" "$build/pravellix-server" "$build/bench/static_server"; do
    [[ -x $tool ]] || { echo "missing $tool (build pravellix, pravellix-server and static_server)" >&2; exit 1; }
  done
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
}
