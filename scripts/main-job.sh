#!/usr/bin/env bash
# The main job: installs what is needed, builds the release build, starts the reference service and
# a small local web page on loopback, exposes the page through a tunnel with `pravellix tunnel`,
# fetches it from the service's public entry point, shows it, and stops everything cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/processes.sh
source scripts/lib/tunnel_setup.sh

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

work=$(mktemp -d)
pids=()
# SIGTERM, not SIGINT: a background job of a script starts with SIGINT ignored, so the page
# server would never hear it. The client and the reference service stop gracefully on either.
cleanup() {
  for pid in "${pids[@]}"; do stop_process "$pid" TERM; done
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The local service: a static page on a free loopback port.
mkdir -p "$work/site"
cat > "$work/site/index.html" <<'HTML'
<!doctype html>
<html><head><title>Local page</title></head>
<body><h1>Hello from the local service</h1><p>Served through a Pravellix tunnel.</p></body></html>
HTML
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" 0 >"$work/site.out" 2>&1 &
pids+=($!)
site_port=$(wait_for_line "$work/site.out" 'Serving HTTP on' 20 | sed -E 's/.* port ([0-9]+).*/\1/')
echo "local page:        http://127.0.0.1:$site_port/"

# 2. The reference service, every port picked by the system, its certificate written out; the
#    tunnel listener speaks TLS with that certificate.
build/pravellix-server --api-listen 127.0.0.1:0 --tunnel-listen 127.0.0.1:0 --tunnel-tls \
  --public-listen 127.0.0.1:0 --cert-out "$work/service-cert.pem" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
read_service_addresses "$work/server.out"
tunnel_tls=1
echo "reference service: api https://$api, tunnel tls://$tunnel, public http://$public"

# 3. The tunnel for the built-in demo project, pointed at the reference service over TLS.
start_demo_client build/pravellix "127.0.0.1:$site_port"
echo "tunnel client output so far:"
sed 's/^/  | /' "$work/client.out"

# 4. The page, fetched from the public side of the service.
echo "page fetched through http://demo.localhost:${public##*:}/ :"
curl -sS --max-time 20 -H "Host: demo.localhost:${public##*:}" "http://$public/" | sed 's/^/  | /'

# 5. A graceful stop of the client, then of everything else.
kill -INT "$client_pid"
wait "$client_pid" && echo "tunnel client stopped cleanly (exit status 0)"
