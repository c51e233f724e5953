#!/usr/bin/env bash
# Several tunnels in one process: `pravellix up` with one tunnel, then with TUNNELS tunnels from one
# config file, through the reference service over TLS, in one run. Prints how long each took to
# have every tunnel connected, the threads of the process and its resident memory once idle, and
# the memory each tunnel beyond the first adds (the machine may be shared and noisy: compare the
# figures of one run only).
#
#   bash bench/up_bench.sh [BUILD_DIR]        (default: build)
#
# BUILD_DIR must hold pravellix, pravellix-server and bench/static_server (a release build with
# benchmarks). Everything listens on 127.0.0.1; every process the script starts is stopped when it
# ends, however it ends.
#
# Knobs (environment): TUNNELS (20), ROUNDS (3: each start is measured this many times, the best
# kept), IDLE_SECONDS (5: how long the process idles before its memory is read).
set -euo pipefail

# require_programs, stop_process, wait_for_line, proc_status.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/tunnel_setup.sh"

build=${1:-build}
tunnels=${TUNNELS:-20}
rounds=${ROUNDS:-3}
idle_seconds=${IDLE_SECONDS:-5}
require_programs "$build" python3

begin_tunnel_run

# The reference service with one project per tunnel, all under one account key; the tunnel server
# speaks TLS, as deployments do.
key=bench-account-key-0123456789
projects=()
for ((i = 1; i <= tunnels; i++)); do
  projects+=(--project "id=$i,key=$key,identifier=t$i-id,subdomain=t$i")
done
start_static_and_service "$build" --tunnel-tls "${projects[@]}"

# A config file with the first N tunnels, each relaying to the static page server.
write_config() {  # N FILE
  {
    echo "api_key = \"$key\""
    echo "api_host = \"$api\""
    echo "tunnel_host = \"tls://$tunnel\""
    for ((i = 1; i <= $1; i++)); do
      printf '\n[tunnels.t%d]\nproject = %d\nlocal = "%s"\n' "$i" "$i" "$local_addr"
    done
  } >"$2"
  chmod 600 "$2"
}

now_ms() { date +%s%3N; }

# Starts `up` for N tunnels and waits until every one has connected; sets up_pid (the process keeps
# running) and up_ms (the time from the start to the last tunnel's connected line).
start_up() {  # N
  local n=$1 file=$work/config-$1.toml out=$work/up-$1.out start connected tries
  write_config "$n" "$file"
  start=$(now_ms)
  PRAVELLIX_CONFIG=$file SSL_CERT_FILE=$work/service-cert.pem "$build/pravellix" up >"$out" 2>"$work/up-$n.err" &
  up_pid=$!
  pids+=($up_pid)
  for ((tries = 0; tries < 600; tries++)); do
    connected=$(grep -c 'ClientConnecting->ClientConnected$' "$out" 2>/dev/null || true)
    ((connected >= n)) && break
    sleep 0.02
  done
  ((connected >= n)) || { echo "only $connected of $n tunnels connected" >&2; tail -n 20 "$work/up-$n.err" >&2; exit 1; }
  up_ms=$(($(now_ms) - start))
}

# The best of ROUNDS starts of N tunnels: sets best_ms, and threads and rss_kb as read after the
# last start's process idled for IDLE_SECONDS.
measure() {  # N
  local n=$1 round
  best_ms=0
  for ((round = 1; round <= rounds; round++)); do
    start_up "$n"
    if ((round == rounds)); then
      sleep "$idle_seconds"
      threads=$(proc_status "$up_pid" Threads)
      rss_kb=$(proc_status "$up_pid" VmRSS)
    fi
    stop_process "$up_pid" TERM
    if ((best_ms == 0 || up_ms < best_ms)); then best_ms=$up_ms; fi
  done
}

echo "machine         $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "starting 1 tunnel, then $tunnels, $rounds times each (the best start kept) ..."
measure 1
one_ms=$best_ms one_threads=$threads one_rss=$rss_kb
measure "$tunnels"
all_ms=$best_ms all_threads=$threads all_rss=$rss_kb

per_extra_kb=$(awk -v a="$all_rss" -v b="$one_rss" -v n="$tunnels" 'BEGIN { printf "%.0f", (a - b) / (n - 1) }')
echo
printf '%-44s %12s %12s\n' "" "1 tunnel" "$tunnels tunnels"
printf '%-44s %12s %12s\n' "time until every tunnel is connected (ms)" "$one_ms" "$all_ms"
printf '%-44s %12s %12s\n' "threads of the process, idle" "$one_threads" "$all_threads"
printf '%-44s %12s %12s\n' "resident memory, idle (KiB)" "$one_rss" "$all_rss"
echo
echo "resident memory per tunnel beyond the first: $per_extra_kb KiB (target: at most 2048)"
echo "all connected after the time one takes plus: $((all_ms - one_ms)) ms (target: at most 1000)"
echo "threads with $tunnels tunnels: $all_threads (target: 1)"
status=0
((per_extra_kb <= 2048)) || status=1
((all_ms - one_ms <= 1000)) || status=1
((all_threads == 1)) || status=1
((status == 0)) && echo "every target met" || echo "a target was missed"
exit "$status"
