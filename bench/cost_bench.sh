#!/usr/bin/env bash
# Cost of one forwarded request: system calls and CPU time of the tunnel client and the reference
# service per request, and requests/s through the tunnel against the same load sent straight to the
# local service, for public connections closed after each request and for keep-alive ones.
#
#   bash bench/cost_bench.sh BUILD_DIR [BUILD_DIR ...]
#
# Each BUILD_DIR (default: build) must hold pravellix, pravellix-server and bench/static_server (a
# release build with benchmarks); give two to compare builds in one run, one after the other on the
# same machine. CPU time is read from /proc/PID/stat over the load and printed per request and as a
# ratio to the local service's CPU time per direct request of the same run, so that it means
# something on a shared machine. System calls are counted by strace -c -f during a separate, short
# load (strace slows every call, so its run gives counts, never times).
#
# Knobs (environment): WRK_SECONDS (10), WRK_CONNECTIONS (16), STRACE_SECONDS (4), STRACE_KEEP (a
# folder that keeps each strace summary), ROUNDS (1: how many times each build is measured, in
# turn; the figures printed are the medians, which a shared machine needs).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/tunnel_setup.sh"

builds=("$@")
((${#builds[@]})) || builds=(build)
wrk_seconds=${WRK_SECONDS:-10}
wrk_connections=${WRK_CONNECTIONS:-16}
strace_seconds=${STRACE_SECONDS:-4}
rounds=${ROUNDS:-1}
hz=$(getconf CLK_TCK)
for build in "${builds[@]}"; do require_programs "$build" wrk curl strace; done
begin_tunnel_run
demo_key_option=1  # the same command line for every build compared, older ones included

# wrk with the given connection header against URL, optionally with a Host header.
run_wrk() {  # output seconds connection url [host]
  local out=$1 seconds=$2 connection=$3 url=$4 host=${5:-}
  local args=(-t2 -c"$wrk_connections" -d"${seconds}s" -H "Connection: $connection")
  [[ -n $host ]] && args+=(-H "Host: $host")
  wrk "${args[@]}" "$url" >"$out" 2>&1
}
# CPU µs per request from two tick readings.
per_request_us() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# Total system calls in an strace -c summary, per request.
strace_per_request() {
  # Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
  awk -v n="$2" '$NF == "total" { calls = $4 }
                 END { if (n > 0) printf "%.1f", calls / n; else print "n/a" }' "$1"
}
# The busiest calls of an strace -c summary, per request: "name=count ...".
strace_breakdown() {
  awk -v n="$2" '
    $1 ~ /^[0-9.]+$/ && $NF != "total" {
      calls = $4
      if (n > 0 && calls / n >= 0.05) printf "%s=%.1f\n", $NF, calls / n
    }' "$1" | sort -t= -k2 -rn | head -n 10 | tr '\n' ' '
}

# Measures one build; sets the figures in the associative array named by $2.
measure() {
  local build=$1
  local -n fig=$2
  start_static_and_service "$build"
  start_demo_client "$build/pravellix" "$local_addr"
  # The client says it is connected once it has the service's reply; the service may still be
  # settling the tunnel in for a moment.
  local try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    curl -sS --max-time 20 -H "Host: $public_host" "http://$public/" | grep -q "Hello from the local service" && break
    ((try < 10)) || { echo "the tunnel does not serve the page" >&2; exit 1; }
    sleep 0.2
  done

  local mode connection requests rps failed s0 s1 c0 c1 v0 v1
  for mode in close keepalive; do
    connection=close
    [[ $mode == keepalive ]] && connection=keep-alive
    # Direct: the local service's CPU per request is the yardstick of this run.
    s0=$(cpu_ticks "$static_pid")
    run_wrk "$work/direct.out" "$wrk_seconds" "$connection" "http://$local_addr/"
    s1=$(cpu_ticks "$static_pid")
    read -r rps _ failed requests < <(parse_wrk "$work/direct.out")
    fig[${mode}_direct_rps]=$rps
    fig[${mode}_local_us]=$(per_request_us $((s1 - s0)) "$requests")
    # Through the tunnel.
    c0=$(cpu_ticks "$client_pid")
    v0=$(cpu_ticks "$server_pid")
    run_wrk "$work/tunnel.out" "$wrk_seconds" "$connection" "http://$public/" "$public_host"
    c1=$(cpu_ticks "$client_pid")
    v1=$(cpu_ticks "$server_pid")
    read -r rps _ failed requests < <(parse_wrk "$work/tunnel.out")
    fig[${mode}_tunnel_rps]=$rps
    fig[${mode}_failed]=$failed
    fig[${mode}_client_us]=$(per_request_us $((c1 - c0)) "$requests")
    fig[${mode}_server_us]=$(per_request_us $((v1 - v0)) "$requests")
    # System calls, under strace (both processes at once, all their threads).
    strace -c -f -p "$client_pid" -o "$work/client.strace" 2>/dev/null &
    local strace_client=$!
    strace -c -f -p "$server_pid" -o "$work/server.strace" 2>/dev/null &
    local strace_server=$!
    sleep 1  # attached
    run_wrk "$work/traced.out" "$strace_seconds" "$connection" "http://$public/" "$public_host"
    sleep 0.5  # the last requests' closes
    kill -INT "$strace_client" "$strace_server"
    wait "$strace_client" "$strace_server" 2>/dev/null || true
    read -r rps _ failed requests < <(parse_wrk "$work/traced.out")
    fig[${mode}_client_calls]=$(strace_per_request "$work/client.strace" "$requests")
    fig[${mode}_server_calls]=$(strace_per_request "$work/server.strace" "$requests")
    if [[ -n ${STRACE_KEEP:-} ]]; then
      mkdir -p "$STRACE_KEEP"
      local tag
      tag=$(basename "$build")-$mode
      { echo "requests: $requests"; cat "$work/client.strace"; } >"$STRACE_KEEP/$tag-client.txt"
      { echo "requests: $requests"; cat "$work/server.strace"; } >"$STRACE_KEEP/$tag-service.txt"
    fi
    fig[${mode}_client_top]=$(strace_breakdown "$work/client.strace" "$requests")
    fig[${mode}_server_top]=$(strace_breakdown "$work/server.strace" "$requests")
  done
  fig[threads]=$(proc_status "$client_pid" Threads)
  stop_process "$client_pid"
  stop_process "$server_pid"
  stop_process "$static_pid"
  pids=()
}

echo "machine: $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'); wrk -t2 -c$wrk_connections, ${wrk_seconds}s per figure, median of $rounds round(s)"
# Each round measures every build once, in turn, so that a burst of load elsewhere on the machine
# falls on all of them alike; each figure printed is the median of the rounds.
declare -A figures_0 figures_1 figures_2 figures_3 round_figures
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for ((round = 1; round <= rounds; round++)); do
  for ((b = 0; b < ${#builds[@]}; b++)); do
    echo "round $round of $rounds: measuring ${builds[b]} ..."
    round_figures=()
    measure "${builds[b]}" round_figures
    declare -n into="figures_$b"
    for key in "${!round_figures[@]}"; do
      if [[ $key == *_top ]]; then
        into[$key]=${round_figures[$key]}  # the busiest calls: the last round's
      else
        into[$key]="${into[$key]:-} ${round_figures[$key]}"
      fi
    done
    unset -n into
  done
done
for ((b = 0; b < ${#builds[@]}; b++)); do
  declare -n all="figures_$b"
  for key in "${!all[@]}"; do
    [[ $key == *_top ]] || all[$key]=$(median <<<"${all[$key]}")
  done
  unset -n all
done

row() {  # label key [ratio-key]
  local label=$1 key=$2 base=${3:-} b line
  line=$(printf '%-40s' "$label")
  for ((b = 0; b < ${#builds[@]}; b++)); do
    local -n f="figures_$b"
    local value=${f[$key]}
    [[ -n $base ]] && value="$value ($(ratio "${f[$key]}" "${f[$base]}"))"
    line+=$(printf ' %24s' "$value")
  done
  echo "$line"
}
echo
header=$(printf '%-40s' "figure")
for build in "${builds[@]}"; do header+=$(printf ' %24s' "$build"); done
echo "$header"
for mode in close keepalive; do
  label="Connection: close"
  [[ $mode == keepalive ]] && label="keep-alive"
  echo "--- $label"
  row "requests/s direct" "${mode}_direct_rps"
  row "requests/s tunnel (ratio to direct)" "${mode}_tunnel_rps" "${mode}_direct_rps"
  row "failed responses through the tunnel" "${mode}_failed"
  row "local service CPU µs per direct request" "${mode}_local_us"
  row "client CPU µs per request (ratio)" "${mode}_client_us" "${mode}_local_us"
  row "service CPU µs per request (ratio)" "${mode}_server_us" "${mode}_local_us"
  row "client system calls per request" "${mode}_client_calls"
  row "service system calls per request" "${mode}_server_calls"
done
row "client threads" threads
echo
for ((b = 0; b < ${#builds[@]}; b++)); do
  declare -n f="figures_$b"
  for mode in close keepalive; do
    echo "${builds[b]} $mode client calls/request: ${f[${mode}_client_top]}"
    echo "${builds[b]} $mode service calls/request: ${f[${mode}_server_top]}"
  done
  unset -n f
done
