#!/usr/bin/env bash
# What the traffic inspector costs the relay: the same load through the tunnel with the inspector
# off and on (PRAVELLIX_INSPECT), in one run, alternating rounds so that the noise of a shared
# machine falls on both alike. Prints ratios (on / off) and the memory of the client holding the
# full ring of recorded exchanges.
#
#   bash bench/inspect_bench.sh [BUILD_DIR]        (default: build)
#
# Knobs (environment): WRK_SECONDS (10), WRK_CONNECTIONS (50), BIG_BYTES (512 MiB), ROUNDS (2).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/tunnel_setup.sh"

build=${1:-build}
wrk_seconds=${WRK_SECONDS:-10}
wrk_connections=${WRK_CONNECTIONS:-50}
big_bytes=${BIG_BYTES:-536870912}
rounds=${ROUNDS:-2}

client_bin=$build/pravellix
require_programs "$build" wrk curl

begin_tunnel_run
start_static_and_service "$build"

rps() { wrk -t2 -c"$wrk_connections" -d"${wrk_seconds}s" -H "Host: $public_host" "http://$public/" |
  awk '$1 == "Requests/sec:" { print $2 }'; }
download() {
  curl -sS -o /dev/null --max-time 600 -w '%{speed_download}\n' -H "Host: $public_host" "http://$public/big/$big_bytes"
}

# One client at a time for the demo project: started with or without the inspector, measured,
# stopped. Sets the globals rps_<mode> and bps_<mode> (sums over rounds).
declare -A sum_rps=([off]=0 [on]=0) sum_bps=([off]=0 [on]=0)
inspect_url="" on_rss_kb=0 on_exchanges=0
measure() {  # mode
  local mode=$1
  if [[ $mode == on ]]; then
    PRAVELLIX_INSPECT=127.0.0.1:0 start_demo_client "$client_bin" "$local_addr"
    inspect_url=$(wait_for_line "$work/client.err" 'Inspecting tunnel traffic at ' 10 | awk '{print $NF}')
  else
    start_demo_client "$client_bin" "$local_addr"
  fi
  local r b
  r=$(rps)
  b=$(download)
  sum_rps[$mode]=$(awk -v a="${sum_rps[$mode]}" -v b="$r" 'BEGIN { print a + b }')
  sum_bps[$mode]=$(awk -v a="${sum_bps[$mode]}" -v b="$b" 'BEGIN { print a + b }')
  printf '  inspector %-3s  %10.0f requests/s  %8.1f MiB/s\n' "$mode" "$r" "$(awk -v b="$b" 'BEGIN { print b / 1048576 }')"
  if [[ $mode == on ]]; then
    local rss
    rss=$(proc_status "$client_pid" VmRSS)
    ((rss > on_rss_kb)) && on_rss_kb=$rss
    on_exchanges=$(curl -sS "$inspect_url"metrics | awk '$1 == "pravellix_inspector_exchanges" { print $2 }')
  fi
  stop_process "$client_pid"
  unset 'pids[${#pids[@]}-1]'
}

echo "wrk ${wrk_seconds}s -c$wrk_connections and a download of $((big_bytes / 1048576)) MiB, $rounds rounds, $(nproc) cores"
for ((round = 0; round < rounds; round++)); do
  if ((round % 2 == 0)); then measure off; measure on; else measure on; measure off; fi
done

rps_ratio=$(awk -v a="${sum_rps[on]}" -v b="${sum_rps[off]}" 'BEGIN { printf "%.2f", a / b }')
bps_ratio=$(awk -v a="${sum_bps[on]}" -v b="${sum_bps[off]}" 'BEGIN { printf "%.2f", a / b }')
verdict() { if awk "BEGIN { exit !($1) }"; then echo yes; else echo NO; fi; }
echo
printf '%-44s %10s  %s\n' "measure" "value" "target met"
printf '%-44s %10s  %s\n' "requests/s, inspector on / off" "$rps_ratio" "$(verdict "$rps_ratio >= 0.9") (>= 0.9)"
printf '%-44s %10s  %s\n' "download, inspector on / off" "$bps_ratio" "$(verdict "$bps_ratio >= 0.95") (>= 0.95)"
printf '%-44s %10s\n' "exchanges recorded (ring full at 1000)" "$on_exchanges"
printf '%-44s %10.1f  %s\n' "resident memory with the ring full (MiB)" "$(awk -v k="$on_rss_kb" 'BEGIN { print k / 1024 }')" \
  "$(verdict "$on_rss_kb < 65536") (< 64)"
