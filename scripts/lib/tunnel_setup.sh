# Shell helpers that set up a tunnel the way the end-to-end scripts (scripts/main-job.sh,
# bench/e2e_bench.sh, scripts/soak.sh) all do: the reference service's addresses read from its
# output, and the client for the built-in demo project pointed at them. Source it from bash after
# processes.sh; it defines functions only. They set globals, as the scripts use them afterwards.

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
  PRAVELLIX_API_HOST="$api" PRAVELLIX_TUNNEL_HOST="$tunnel_host" SSL_CERT_FILE="$work/service-cert.pem" \
    PRAVELLIX_API_KEY=demo-key "$client_bin" -project 1 tunnel "$local_addr" \
    >"$work/client.out" 2>"$work/client.err" &
  client_pid=$!
  pids+=($client_pid)
  wait_for_line "$work/client.out" 'ClientConnecting->ClientConnected' 30 >/dev/null
}
