#!/usr/bin/env bash
# End-to-end cost of a tunnel: the same load sent straight to a local service and through the
# reference service's public entry point, the tunnel server and `pravellix tunnel`, in one run.
# Prints ratios (the machine may be shared and noisy: compare the figures of one run only).
#
#   bash bench/e2e_bench.sh [BUILD_DIR]        (default: build)
#
# BUILD_DIR must hold pravellix, pravellix-server and bench/static_server (a release build with
# benchmarks). Everything listens on 127.0.0.1 with ports chosen by the system; every process the
# script starts is stopped when it ends, however it ends.
#
# Knobs (environment): WRK_SECONDS (10), WRK_CONNECTIONS (50), BIG_BYTES (1 GiB), HOLD_REQUESTS
# (1000), HOLD_SECONDS (how long the local service holds each of them, 20), IDLE_SECONDS (60).
set -euo pipefail

# require_programs, stop_process, wait_for_line, proc_status, cpu_ticks, open_descriptors.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/tunnel_setup.sh"

build=${1:-build}
wrk_seconds=${WRK_SECONDS:-10}
wrk_connections=${WRK_CONNECTIONS:-50}
big_bytes=${BIG_BYTES:-1073741824}
hold_requests=${HOLD_REQUESTS:-1000}
hold_seconds=${HOLD_SECONDS:-20}
idle_seconds=${IDLE_SECONDS:-60}

client_bin=$build/pravellix
require_programs "$build" wrk curl python3

begin_tunnel_run

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# --- The local service, the reference service, the tunnel -----------------------------------------
start_static_and_service "$build"

# The client prints a progress line per request: a file keeps them off the terminal and costs it
# no more than a real user's terminal would.
start_demo_client "$client_bin" "$local_addr"

echo "local service   http://$local_addr/"
echo "public entry    http://$public/ (Host: $public_host), tunnel client pid $client_pid"
echo "machine         $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"

fetch_check() {
  local body
  body=$(curl -sS --max-time 20 -H "Host: $public_host" "http://$public/")
  [[ $body == *"Hello from the local service"* ]] || { echo "the tunnel does not serve the page" >&2; exit 1; }
}
fetch_check

idle_threads=$(proc_status "$client_pid" Threads)
idle_rss_kb=$(proc_status "$client_pid" VmRSS)

# --- Requests per second and latency ---------------------------------------------------------------
run_wrk() {  # name url [host header]
  local name=$1 url=$2 host=${3:-}
  local args=(--latency -t2 -c"$wrk_connections" -d"${wrk_seconds}s")
  [[ -n $host ]] && args+=(-H "Host: $host")
  wrk "${args[@]}" "$url" >"$work/wrk-$name.out" 2>&1
  parse_wrk "$work/wrk-$name.out"
}
echo "wrk: ${wrk_seconds}s, ${wrk_connections} connections, direct then through the tunnel ..."
read -r direct_rps direct_p99 direct_errors _ < <(run_wrk direct "http://$local_addr/")
read -r tunnel_rps tunnel_p99 tunnel_errors _ < <(run_wrk tunnel "http://$public/" "$public_host")
fetch_check

# --- Bulk transfer -----------------------------------------------------------------------------------
download() {  # url [host header]; prints "BYTES_PER_SECOND BYTES"
  local args=(-sS -o /dev/null --max-time 600 -w '%{speed_download} %{size_download}\n')
  [[ -n ${2:-} ]] && args+=(-H "Host: $2")
  curl "${args[@]}" "$1"
}
echo "download of $big_bytes bytes, direct then through the tunnel ..."
read -r direct_bps direct_got < <(download "http://$local_addr/big/$big_bytes")
read -r tunnel_bps tunnel_got < <(download "http://$public/big/$big_bytes" "$public_host")
for got in "$direct_got" "$tunnel_got"; do
  [[ $got == "$big_bytes" ]] || { echo "download incomplete: $got of $big_bytes bytes" >&2; exit 1; }
done

# --- Many requests held open at once -----------------------------------------------------------------
cat >"$work/hold.py" <<'PY'
# Opens N requests at once to a slow resource, says "all sent" when every request is written, and
# at the end prints how many were answered with 200.
import asyncio, sys

host, port, host_header, count, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
settled = 0

def settle():
    # Counts requests that are written or have failed, so the caller is never left waiting.
    global settled
    settled += 1
    if settled == count:
        print("all sent", flush=True)

async def one():
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        settle()
        return False
    request = f"GET /slow/{seconds} HTTP/1.1\r\nHost: {host_header}\r\nConnection: close\r\n\r\n"
    writer.write(request.encode())
    try:
        try:
            await writer.drain()
        finally:
            settle()
        answer = await reader.read(1 << 16)
        return answer.startswith(b"HTTP/1.1 200")
    except OSError:
        return False
    finally:
        writer.close()

async def main():
    results = await asyncio.wait_for(asyncio.gather(*(one() for _ in range(count))), 600)
    print(f"answered {sum(results)} of {count}", flush=True)

asyncio.run(main())
PY
echo "holding $hold_requests slow requests open through the tunnel ..."
base_fds=$(open_descriptors "$client_pid")
python3 "$work/hold.py" "${public%:*}" "${public##*:}" "$public_host" "$hold_requests" "$hold_seconds" \
  >"$work/hold.out" 2>&1 &
hold_pid=$!
pids+=($hold_pid)
wait_for_line "$work/hold.out" '^all sent' 60 >/dev/null
# Every held request is one connection from the client to the local service: wait until the
# client holds them all (or the local service starts answering), sampling its memory meanwhile.
held_rss_kb=0 held_threads=0 held_fds=0
deadline=$((SECONDS + hold_seconds - 2))
while ((SECONDS < deadline)); do
  fds=$(open_descriptors "$client_pid")
  rss=$(proc_status "$client_pid" VmRSS)
  threads=$(proc_status "$client_pid" Threads)
  ((fds > held_fds)) && held_fds=$fds
  ((rss > held_rss_kb)) && held_rss_kb=$rss
  ((threads > held_threads)) && held_threads=$threads
  ((fds - base_fds >= hold_requests)) && break
  sleep 0.2
done
# Once all are open, a few more samples: memory may still be settling.
for ((i = 0; i < 5; i++)); do
  rss=$(proc_status "$client_pid" VmRSS)
  threads=$(proc_status "$client_pid" Threads)
  ((rss > held_rss_kb)) && held_rss_kb=$rss
  ((threads > held_threads)) && held_threads=$threads
  sleep 0.2
done
held_open=$((held_fds - base_fds))
wait "$hold_pid" || true
hold_answered=$(wait_for_line "$work/hold.out" '^answered ' 5 | awk '{print $2}' || true)
hold_answered=${hold_answered:-0}
fetch_check

# --- Idle CPU ----------------------------------------------------------------------------------------
echo "idle for ${idle_seconds}s ..."
sleep 2
ticks_per_second=$(getconf CLK_TCK)
ticks_before=$(cpu_ticks "$client_pid")
sleep "$idle_seconds"
ticks_after=$(cpu_ticks "$client_pid")
idle_cpu_seconds=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$ticks_per_second" 'BEGIN { printf "%.2f", t / hz }')
idle_cpu_percent=$(awk -v c="$idle_cpu_seconds" -v s="$idle_seconds" 'BEGIN { printf "%.3f", 100 * c / s }')
after_threads=$(proc_status "$client_pid" Threads)

# --- Summary -----------------------------------------------------------------------------------------
rps_ratio=$(ratio "$tunnel_rps" "$direct_rps")
p99_ratio=$(ratio "$tunnel_p99" "$direct_p99")
bps_ratio=$(ratio "$tunnel_bps" "$direct_bps")
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
verdict() { if "$@"; then echo "yes"; else echo "NO"; fi; }
rps_ok=$(verdict at_least "$rps_ratio" 0.25)
bps_ok=$(verdict at_least "$bps_ratio" 0.5)
rss_ok=$(verdict test "$held_rss_kb" -lt 65536)
threads_ok=$(verdict test "$held_threads" -le "$idle_threads")
held_ok=$(verdict test "$hold_answered" -eq "$hold_requests")

echo
printf '%-34s %14s %14s %8s  %s\n' "measure" "direct" "tunnel" "ratio" "target met"
printf '%-34s %14.0f %14.0f %8s  %s\n' "requests/s (wrk -c$wrk_connections)" "$direct_rps" "$tunnel_rps" "$rps_ratio" "$rps_ok (>= 0.25)"
printf '%-34s %14.2f %14.2f %8s\n' "99th percentile latency (ms)" "$direct_p99" "$tunnel_p99" "$p99_ratio"
printf '%-34s %14d %14d\n' "failed responses during wrk" "$direct_errors" "$tunnel_errors"
printf '%-34s %14s %14s %8s  %s\n' "download of $(mib "$big_bytes") MiB (MiB/s)" "$(mib "$direct_bps")" "$(mib "$tunnel_bps")" "$bps_ratio" "$bps_ok (>= 0.5)"
echo
printf '%-34s %14s  %s\n' "tunnel client" "value" "target met"
printf '%-34s %14s\n' "resident memory idle (MiB)" "$(mib $((idle_rss_kb * 1024)))"
printf '%-34s %14s  %s\n' "resident memory, $hold_requests held (MiB)" "$(mib $((held_rss_kb * 1024)))" "$rss_ok (< 64)"
printf '%-34s %14s  %s\n' "held requests open at the client" "$held_open" ""
printf '%-34s %14s  %s\n' "held requests answered 200" "$hold_answered" "$held_ok (all)"
printf '%-34s %14s\n' "threads idle" "$idle_threads"
printf '%-34s %14s  %s\n' "threads, $hold_requests held" "$held_threads" "$threads_ok (no growth)"
printf '%-34s %14s\n' "threads after" "$after_threads"
printf '%-34s %14s\n' "CPU idle ${idle_seconds}s (s, % of a core)" "$idle_cpu_seconds, $idle_cpu_percent%"
