#!/usr/bin/env bash
# Soak run: mixed traffic through a tunnel for a long while, with the reference service restarted
# every so often, and the tunnel client watched throughout.
#
#   bash scripts/soak.sh [BUILD_DIR]        (default: build)
#
# BUILD_DIR must hold pravellix, pravellix-server and bench/static_server (the release build).
# Everything listens on 127.0.0.1. The service keeps the addresses it bound first, and one
# certificate (made here with openssl) across its restarts. Every process the script starts is
# stopped when it ends, however it ends.
#
# Checks: every answer complete and correct, except requests in flight when the service stops or
# sent while it is down (counted apart, and only around a restart); the client connects again
# within its back-off schedule after each restart and serves again; its resident memory and open
# descriptors stay flat after a warm-up, and its descriptors are back to their idle count once the
# traffic ends; nothing at error level in its output that a restart does not explain; no sanitizer
# report; the API key in no output of the client or the service; a clean exit on SIGINT at the end.
# Exit status 0 when all hold, 1 with the reasons otherwise.
#
# Knobs (environment): SOAK_SECONDS (600), RESTART_EVERY (60), DOWN_SECONDS (how long the service
# stays down at each restart, 2), SAMPLE_EVERY (5), WARMUP_SECONDS (a fifth of the run, at most
# 60), DOWNLOAD_MIB (largest download, 4), UPLOAD_MIB (largest upload, 2), SLOW_WORKERS (3),
# SOAK_KEEP_LOGS (1: keep the work directory even when the run passes).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# stop_process, wait_for_line, proc_status, cpu_ticks, open_descriptors.
source "$here/lib/processes.sh"
source "$here/lib/tunnel_setup.sh"

build=${1:-build}
soak_seconds=${SOAK_SECONDS:-600}
restart_every=${RESTART_EVERY:-60}
down_seconds=${DOWN_SECONDS:-2}
sample_every=${SAMPLE_EVERY:-5}
warmup=${WARMUP_SECONDS:-$(( soak_seconds / 5 < 60 ? soak_seconds / 5 : 60 ))}
download_mib=${DOWNLOAD_MIB:-4}
upload_mib=${UPLOAD_MIB:-2}
slow_workers=${SLOW_WORKERS:-3}
keep_logs=${SOAK_KEEP_LOGS:-0}

client_bin=$build/pravellix
server_bin=$build/pravellix-server
static_bin=$build/bench/static_server
require_programs "$build" curl python3 openssl
for knob in soak_seconds restart_every down_seconds sample_every warmup; do
  [[ ${!knob} =~ ^[0-9]+$ ]] || { echo "$knob must be a whole number of seconds" >&2; exit 1; }
done
((restart_every >= 20 && restart_every >= down_seconds + 10)) ||
  { echo "RESTART_EVERY must be at least 20 seconds, and 10 more than DOWN_SECONDS" >&2; exit 1; }
((soak_seconds >= 60)) || { echo "SOAK_SECONDS must be at least 60" >&2; exit 1; }
((sample_every >= 1)) || { echo "SAMPLE_EVERY must be at least 1" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pravellix-soak.XXXXXX")
pids=()          # started in this order, stopped newest first
server_pid=""    # the running service; it changes with each restart
client_pid=""

now() { echo "$EPOCHREALTIME"; }
note() { echo "[$(date +%H:%M:%S)] $*"; }

cleanup() {
  local status=$? k
  trap - INT TERM
  # The sampler and the traffic first, then the client, then the services it talks to.
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do
    if [[ ${pids[k]} == "$client_pid" ]]; then
      stop_process "$client_pid" INT
      if [[ -n $server_pid ]]; then stop_process "$server_pid" TERM; fi
      server_pid=""
    else
      stop_process "${pids[k]}" TERM 5
    fi
  done
  if [[ -n $server_pid ]]; then stop_process "$server_pid" TERM; fi
  if ((status != 0)); then
    for log in client.err client.out "server.$server_runs.err"; do
      [[ -s $work/$log ]] && { echo "--- last lines of $log:"; tail -n 15 "$work/$log"; } >&2
    done
    echo "logs kept in $work" >&2
  elif [[ $keep_logs == 1 ]]; then
    echo "logs kept in $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
server_runs=0
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The local service, a certificate, the reference service, the tunnel ---------------------------
"$static_bin" 127.0.0.1:0 >"$work/static.out" 2>"$work/static.err" &
pids+=($!)
local_addr=$(wait_for_line "$work/static.out" '^listening on ' 20 | awk '{print $NF}')

# The service would make a new certificate (and key) at each start: one made here, given to every
# run, keeps the client's SSL_CERT_FILE valid across restarts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -keyout "$work/service-key.pem" -out "$work/service-cert.pem" >"$work/openssl.log" 2>&1 ||
  { cat "$work/openssl.log" >&2; exit 1; }

# Starts the service on the given addresses (port 0: any); sets server_pid, server_runs,
# bind_retries and t_ready. A port another process took meanwhile is retried for a while.
start_server() {
  local api=$1 tunnel=$2 public=$3 out err i
  bind_retries=0
  for ((;;)); do
    server_runs=$((server_runs + 1))
    out=$work/server.$server_runs.out err=$work/server.$server_runs.err
    "$server_bin" --api-listen "$api" --tunnel-listen "$tunnel" --public-listen "$public" \
      --cert "$work/service-cert.pem" --key "$work/service-key.pem" >"$out" 2>"$err" &
    server_pid=$!
    for ((i = 0; i < 200; i++)); do
      grep -q '^public listening on ' "$out" 2>/dev/null && { t_ready=$(now); return 0; }
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    local status=0
    if kill -0 "$server_pid" 2>/dev/null; then
      echo "the service did not start within 20 s" >&2
      return 1
    fi
    wait "$server_pid" || status=$?
    server_pid=""
    # Another process may take a port while the service is down (the system hands out free ports
    # for outgoing connections too): retry for a while.
    if grep -q 'in use' "$err" && ((bind_retries < 20)); then
      bind_retries=$((bind_retries + 1))
      sleep 1
      continue
    fi
    echo "the service exited with status $status at start:" >&2
    cat "$err" >&2
    return 1
  done
}

start_server 127.0.0.1:0 127.0.0.1:0 127.0.0.1:0
read_service_addresses "$work/server.1.out"
start_demo_client "$client_bin" "$local_addr"

connected_count() { grep -c 'ClientConnecting->ClientConnected' "$work/client.out" || true; }

fetch_check() {
  local body
  body=$(curl -sS --max-time 20 -H "Host: $public_host" "http://$public/") || true
  [[ $body == *"Hello from the local service"* ]] || { echo "the tunnel does not serve the page" >&2; exit 1; }
}
fetch_check

uploads=()
if [[ $(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 --data-binary x "http://$local_addr/echo") == 200 ]]; then
  uploads=(--uploads)
  upload_note="uploads up to $upload_mib MiB"
else
  upload_note="no uploads (this static_server has no /echo: rebuild it)"
fi

note "local service   http://$local_addr/"
note "public entry    http://$public/ (Host: $public_host), api $api, tunnel $tunnel"
note "tunnel client   pid $client_pid; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
note "traffic         small GETs, downloads up to $download_mib MiB, $upload_note, $slow_workers slow requests"
note "soak            ${soak_seconds}s, service restarted every ${restart_every}s (down ${down_seconds}s), logs in $work"

# Idle figures of the client: the fewest descriptors over a few samples (a registration refresh
# may hold one for a moment), with what they are.
quiet_sample() {
  local name=$1 best="" fds i
  for ((i = 0; i < 5; i++)); do
    fds=$(open_descriptors "$client_pid")
    if [[ -z $best ]] || ((fds < best)); then
      best=$fds
      find "/proc/$client_pid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null | sort >"$work/fds-$name.txt"
    fi
    sleep 1
  done
  printf 'quiet\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(now)" "$(proc_status "$client_pid" VmRSS)" "$best" \
    "$(proc_status "$client_pid" Threads)" >>"$work/events.tsv"
}
quiet_sample before

# --- Traffic, samples and restarts -----------------------------------------------------------------
sample_loop() {
  while kill -0 "$client_pid" 2>/dev/null; do
    printf '%s\t%s\t%s\t%s\n' "$(now)" "$(proc_status "$client_pid" VmRSS)" \
      "$(open_descriptors "$client_pid")" "$(proc_status "$client_pid" Threads)" >>"$work/samples.tsv"
    sleep "$sample_every"
  done
}

t_traffic=$(now)
start_s=$SECONDS
python3 "$here/lib/soak_traffic.py" --host "${public%:*}" --port "${public##*:}" --host-header "$public_host" \
  --seconds "$soak_seconds" --out "$work/requests.tsv" "${uploads[@]}" --download-mib "$download_mib" \
  --upload-mib "$upload_mib" --slow-workers "$slow_workers" >"$work/traffic.out" 2>&1 &
traffic_pid=$!
pids+=($traffic_pid)
sample_loop &
pids+=($!)

ensure_client_alive() {
  kill -0 "$client_pid" 2>/dev/null && return 0
  local status=0
  wait "$client_pid" || status=$?
  echo "the tunnel client exited during the run (status $status)" >&2
  exit 1
}

# Stops the service with SIGNAL, starts it again on the same addresses, waits for the client to
# connect again; one line in events.tsv.
restart_service() {
  local n=$1 signal=$2 before t_signal t_stopped=none status=killed t_connected=none i
  before=$(connected_count)
  t_signal=$(now)
  kill -"$signal" "$server_pid"
  for ((i = 0; i < 150; i++)); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  else
    t_stopped=$(now)
    status=0
    wait "$server_pid" || status=$?
  fi
  server_pid=""
  sleep "$down_seconds"
  start_server "$api" "$tunnel" "$public"
  # Past its back-off schedule for any plausible outage: judged by the report.
  for ((i = 0; i < 900; i++)); do
    if (($(connected_count) > before)); then t_connected=$(now); break; fi
    ensure_client_alive
    sleep 0.1
  done
  printf 'restart\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$signal" "$t_signal" "$t_stopped" "$status" \
    "$t_ready" "$t_connected" "$bind_retries" >>"$work/events.tsv"
  local gone back
  gone=$(awk -v a="$t_signal" -v b="$t_ready" 'BEGIN { printf "%.1f", b - a }')
  back=$([[ $t_connected == none ]] && echo "never" || awk -v a="$t_ready" -v b="$t_connected" 'BEGIN { printf "%.1f s", b - a }')
  note "restart $n (SIG$signal): service back after $gone s, client connected again after $back"
}

restarts=0
signals=(TERM INT)
while :; do
  next=$((start_s + (restarts + 1) * restart_every))
  # The last restart leaves time for traffic to flow again before the end.
  ((next - start_s <= soak_seconds - 20)) || break
  while ((SECONDS < next)); do
    ensure_client_alive
    sleep 1
  done
  restart_service $((restarts + 1)) "${signals[restarts % 2]}"
  restarts=$((restarts + 1))
done

# The traffic ends by itself; requests in flight then still have their time.
while kill -0 "$traffic_pid" 2>/dev/null; do
  ensure_client_alive
  if ((SECONDS > start_s + soak_seconds + 180)); then echo "the traffic did not end" >&2; exit 1; fi
  sleep 1
done
wait "$traffic_pid" || { echo "the traffic generator failed:" >&2; cat "$work/traffic.out" >&2; exit 1; }
t_end=$(now)
printf 'traffic\t%s\t%s\n' "$t_traffic" "$t_end" >>"$work/events.tsv"
note "traffic done: $(wc -l <"$work/requests.tsv") requests"

ensure_client_alive
sleep 3
quiet_sample after
fetch_check

# --- A graceful stop, then the verdict --------------------------------------------------------------
t_stop=$(now)
lines_before_stop=$(wc -l <"$work/client.out")
kill -INT "$client_pid"
client_status=timeout
for ((i = 0; i < 150; i++)); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$client_pid" 2>/dev/null; then
  client_status=0
  wait "$client_pid" || client_status=$?
fi
printf 'client\t%s\t%s\t%s\n' "$client_status" "$(awk -v a="$t_stop" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')" \
  "$lines_before_stop" >>"$work/events.tsv"
stop_process "$server_pid" TERM
server_pid=""

python3 "$here/lib/soak_report.py" "$work" --seconds "$soak_seconds" --restart-every "$restart_every" \
  --sample-every "$sample_every" --warmup "$warmup"
