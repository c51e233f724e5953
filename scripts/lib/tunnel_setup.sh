# Shell helpers that set up a tunnel the way the end-to-end scripts (scripts/main-job.sh,
# bench/e2e_bench.sh, scripts/soak.sh) all do: the reference service's addresses read from its
# output, and the client for the built-in demo project pointed at them. Source it from bash after
# processes.sh; it defines functions only. They set globals, as the scripts use them afterwards,
# and stop_tunnel_run is the exit trap that cleans such a run up.

# Reads the addresses the reference service printed into file $1 (waiting up to $2 seconds,
# default 20) into api, tunnel and public, and the demo project's public host name into public_host.
read_service_addresses() {
  local out=$1 limit=${2:-20}
  api=$(wait_for_line "$out" '^api listening on ' "$limit" | awk '{print $NF}')
  tunnel=$(wait_for_line "$out" '^tunnel listening on ' "$limit" | awk '{print $NF}')
  public=$(wait_for_line "$out" '^public listening on ' "$limit" | awk '{print $NF}')
  public_host="demo.localhost:${public##*:}"
}

# Starts client $1 for the demo project, relaying to local address $2, against the service read by
# read_service_addresses (its certificate in $work/service-cert.pem). With tunnel_tls=1 (a service
# started with --tunnel-tls) the tunnel runs over TLS (PRAVELLIX_TUNNEL_HOST=tls://...). The key
# goes in the environment, out of the process list. Its output goes to $work/client.out and
# $work/client.err. Sets client_pid, adds it to pids and waits up to 30 s until the client is
# connected.
start_demo_client() {
  local client_bin=$1 local_addr=$2 tunnel_host=$tunnel
  if [[ ${tunnel_tls:-0} == 1 ]]; then tunnel_host="tls://$tunnel"; fi
  # The key travels in the environment, out of the process list; builds that predate the variable
  # (a benchmark's baseline) get it as an option when demo_key_option=1.
  local key_option=()
  if [[ ${demo_key_option:-0} == 1 ]]; then key_option=(-api-key demo-key); fi
  PRAVELLIX_API_HOST="$api" PRAVELLIX_TUNNEL_HOST="$tunnel_host" SSL_CERT_FILE="$work/service-cert.pem" \
    PRAVELLIX_API_KEY=demo-key "$client_bin" "${key_option[@]}" -project 1 tunnel "$local_addr" \
    >"$work/client.out" 2>"$work/client.err" &
  client_pid=$!
  pids+=($client_pid)
  wait_for_line "$work/client.out" 'ClientConnecting->ClientConnected' 30 >/dev/null
}

# The exit trap of a script that set up a tunnel in $work with its processes in pids: stops them
# newest first (load generators, then the client, then the services it talks to), shows the last
# lines of the service's and the client's logs when the script failed, and removes $work. Install
# with `trap stop_tunnel_run EXIT; trap 'exit 130' INT TERM`.
stop_tunnel_run() {
  local status=$? k log
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do stop_process "${pids[k]}"; done
  if ((status != 0)); then
    for log in server.err client.err; do
      [[ -s $work/$log ]] && { echo "--- last lines of $log:"; tail -n 15 "$work/$log"; } >&2
    done
  fi
  rm -rf "$work"
  exit "$status"
}

# The start of such a run: a descriptor limit that holds a thousand connections per process, an
# empty $work, no processes yet in pids, and stop_tunnel_run as the exit trap.
begin_tunnel_run() {
  if (($(ulimit -n) < 8192)); then ulimit -n "$(ulimit -Hn)" 2>/dev/null || true; fi
  work=$(mktemp -d)
  pids=()
  trap stop_tunnel_run EXIT
  trap 'exit 130' INT TERM
}

# wrk's figures in output file $1: "RPS P99MS FAILED REQUESTS" (requests per second, the 99th
# percentile latency in ms when wrk ran with --latency, failed responses, requests completed).
parse_wrk() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /m$/)  return substr(v, 1, length(v) - 1) * 60000
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    / requests in / { requests = $1 }
    /Non-2xx or 3xx responses:/ { failed += $NF }
    /Socket errors:/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { v = $i; sub(/,/, "", v); failed += v }
    }
    END { printf "%s %s %d %d\n", (rps == "" ? 0 : rps), (p99 == "" ? 0 : p99), failed, requests }
  ' "$1"
}

# Starts BUILD's bench/static_server and pravellix-server on free loopback ports (the service's
# certificate in $work/service-cert.pem) and reads their addresses: sets local_addr, static_pid,
# server_pid and what read_service_addresses sets, and adds both processes to pids. Extra arguments
# go to the service.
start_static_and_service() {
  local build=$1
  shift
  "$build/bench/static_server" 127.0.0.1:0 >"$work/static.out" 2>"$work/static.err" &
  static_pid=$!
  pids+=($static_pid)
  local_addr=$(wait_for_line "$work/static.out" '^listening on ' 20 | awk '{print $NF}')
  "$build/pravellix-server" --api-listen 127.0.0.1:0 --tunnel-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 \
    --cert-out "$work/service-cert.pem" "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=($server_pid)
  read_service_addresses "$work/server.out"
}
