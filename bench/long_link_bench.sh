#!/usr/bin/env bash
# The tunnel across a long link: the client and its local service on one side, the reference
# service on the other, a link of 20 to 150 ms and 100 to 1000 Mbit/s between them (bench/link_relay
# between the client and the tunnel listener). Every figure is set against the same request sent
# to the local service across a link_relay of the same profile ("plain"), in the same run.
#
#   bash bench/long_link_bench.sh [BUILD_DIR ...]        (default: build)
#
# Each BUILD_DIR must hold pravellix and pravellix-server; several are measured one after the other
# and their ratios printed side by side. link_relay and static_server come from one build for all
# (TOOLS_BUILD, default the last BUILD_DIR that has bench/link_relay), so that only the product
# differs. Everything listens on 127.0.0.1 with ports chosen by the system; every process the
# script starts is stopped when it ends, however it ends.
#
# Per profile: a download of BYTES (GET /big/N), an upload of BYTES echoed back (POST /echo, whose
# answer starts once the whole body arrived: the rate is bytes up + down over the time), the first
# request on new connections and later requests on kept-alive ones (medians), the client's and the
# reference service's peak memory (VmHWM) after the runs, and a check of the relay itself (plain
# throughput once the answer started against the link's rate, a kept-alive round trip against the
# configured one).
#
# Knobs (environment): PROFILES (RTT_MS:MBIT ..., default "20:1000 60:1000 150:1000 60:100"),
# BYTES (64 MiB, at most 64 MiB for the echo), REQUESTS (new connections per latency figure, 10;
# each makes one first and two later requests), TOOLS_BUILD.
set -euo pipefail

# require_programs, stop_process, wait_for_line, proc_status, cpu_ticks.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/tunnel_setup.sh"

builds=("$@")
((${#builds[@]})) || builds=(build)
read -r -a profiles <<<"${PROFILES:-20:1000 60:1000 150:1000 60:100}"
bytes=${BYTES:-67108864}
requests=${REQUESTS:-10}
tools=${TOOLS_BUILD:-}
if [[ -z $tools ]]; then
  for ((b = ${#builds[@]} - 1; b >= 0; b--)); do
    [[ -x ${builds[b]}/bench/link_relay ]] && { tools=${builds[b]}; break; }
  done
fi
[[ -n $tools && -x $tools/bench/link_relay ]] || { echo "missing bench/link_relay (set TOOLS_BUILD)" >&2; exit 1; }
require_programs "$tools" curl
for build in "${builds[@]}"; do
  for tool in "$build/pravellix" "$build/pravellix-server"; do
    [[ -x $tool ]] || { echo "missing $tool" >&2; exit 1; }
  done
done
begin_tunnel_run
demo_key_option=1  # the same command line for every build compared, older ones included
head -c "$bytes" /dev/zero >"$work/body"
hz=$(getconf CLK_TCK)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
mib_kb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) printf "%.1f\n", v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "yes" or "NO" for a ratio against a bound: verdict RATIO ">=" 0.8
verdict() { awk -v r="$1" -v op="$2" -v b="$3" 'BEGIN { if (r == "n/a") print "n/a"; else if ((op == ">=" && r >= b) || (op == "<=" && r <= b)) print "yes"; else print "NO" }'; }

# Starts a link_relay for profile RTT RATE toward TARGET, its output in $work/NAME.out; sets
# relay_addr and relay_pid.
start_relay() {  # name rtt_ms rate_mbit target
  "$tools/bench/link_relay" --listen 127.0.0.1:0 --target "$4" --rtt-ms "$2" --rate-mbit "$3" \
    >"$work/$1.out" 2>"$work/$1.err" &
  relay_pid=$!
  pids+=($relay_pid)
  relay_addr=$(wait_for_line "$work/$1.out" '^listening on ' 20 | awk '{print $NF}')
}

# curl's figures for one transfer of URL (with a Host header when given), extra curl options before.
download() {  # url host; prints "SIZE SECONDS_TOTAL SECONDS_TO_FIRST_BYTE"
  local args=(-sS -o /dev/null --max-time 900 -w '%{size_download} %{time_total} %{time_starttransfer}\n')
  [[ -n $2 ]] && args+=(-H "Host: $2")
  curl "${args[@]}" "$1" || echo "0 0 0"
}
echo_body() {  # url host; prints "SIZE_UP SIZE_DOWN SECONDS_TOTAL"
  local args=(-sS -o /dev/null --max-time 900 -H 'Expect:' -H 'Content-Type: application/octet-stream'
    --data-binary "@$work/body" -w '%{size_upload} %{size_download} %{time_total}\n')
  [[ -n $2 ]] && args+=(-H "Host: $2")
  curl "${args[@]}" "$1" || echo "0 0 0"
}
# REQUESTS new connections, three requests each: prints the first requests' times (ms) on one line
# and the later ones' on the next.
latencies() {  # url host
  local args=(-sS -w '%{time_total}\n' -o /dev/null -o /dev/null -o /dev/null) i
  [[ -n $2 ]] && args+=(-H "Host: $2")
  for ((i = 0; i < requests; i++)); do
    { curl "${args[@]}" --max-time 60 "$1" "$1" "$1" 2>/dev/null || true; } | awk '{ printf "%s%.3f", (NR == 1 ? "F " : " "), $1 * 1000 } END { print "" }'
  done | awk '{ first = first " " $2; for (i = 3; i <= NF; i++) later = later " " $i } END { print first; print later }'
}

declare -A fig  # fig[b,profile,key]

# Measures build $1 (index $2) across profile $3 ("RTT:MBIT").
measure() {
  local build=$1 b=$2 profile=$3 rtt=${3%%:*} rate=${3##*:} key=$2,$3
  "$tools/bench/static_server" 127.0.0.1:0 >"$work/static.out" 2>"$work/static.err" &
  pids+=($!)
  local_addr=$(wait_for_line "$work/static.out" '^listening on ' 20 | awk '{print $NF}')
  "$build/pravellix-server" --api-listen 127.0.0.1:0 --tunnel-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 \
    --cert-out "$work/service-cert.pem" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  pids+=($server_pid)
  read_service_addresses "$work/server.out"
  start_relay tunnel-link "$rtt" "$rate" "$tunnel"
  tunnel=$relay_addr  # the client reaches the tunnel server across the link
  start_demo_client "$build/pravellix" "$local_addr"
  start_relay plain-link "$rtt" "$rate" "$local_addr"
  local plain=$relay_addr plain_relay=$relay_pid try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    curl -sS --max-time 20 -H "Host: $public_host" "http://$public/" | grep -q "Hello from the local service" && break
    ((try < 10)) || { echo "the tunnel does not serve the page" >&2; exit 1; }
    sleep 0.2
  done

  local size total first up down c0 c1
  echo "  download of $(mib "$bytes") MiB: plain, then through the tunnel ..."
  c0=$(cpu_ticks "$plain_relay")
  read -r size total first < <(download "http://$plain/big/$bytes" "")
  c1=$(cpu_ticks "$plain_relay")
  fig[$key,down_plain]=$(awk -v s="$size" -v t="$total" -v n="$bytes" 'BEGIN { print (s == n && t > 0 ? s / t : 0) }')
  fig[$key,link_rate]=$(awk -v s="$size" -v t="$total" -v f="$first" -v n="$bytes" 'BEGIN { print (s == n && t > f ? s / (t - f) : 0) }')
  fig[$key,relay_cpu]=$(awk -v c=$((c1 - c0)) -v hz="$hz" -v t="$total" 'BEGIN { printf "%.0f", (t > 0 ? 100 * c / hz / t : 0) }')
  read -r size total first < <(download "http://$public/big/$bytes" "$public_host")
  ((size == bytes)) || echo "  the download through the tunnel ended after $size of $bytes bytes" >&2
  fig[$key,down_tunnel]=$(awk -v s="$size" -v t="$total" -v n="$bytes" 'BEGIN { print (s == n && t > 0 ? s / t : 0) }')

  echo "  echoed upload of $(mib "$bytes") MiB: plain, then through the tunnel ..."
  read -r up down total < <(echo_body "http://$plain/echo" "")
  fig[$key,echo_plain]=$(awk -v u="$up" -v d="$down" -v t="$total" -v n="$bytes" 'BEGIN { print (u == n && d == n && t > 0 ? (u + d) / t : 0) }')
  read -r up down total < <(echo_body "http://$public/echo" "$public_host")
  ((up == bytes && down == bytes)) || echo "  the echo through the tunnel sent $up and got $down of $bytes bytes" >&2
  fig[$key,echo_tunnel]=$(awk -v u="$up" -v d="$down" -v t="$total" -v n="$bytes" 'BEGIN { print (u == n && d == n && t > 0 ? (u + d) / t : 0) }')

  echo "  $requests new connections with three requests each: plain, then through the tunnel ..."
  local lines=()
  mapfile -t lines < <(latencies "http://$plain/" "")
  fig[$key,first_plain]=$(median <<<"${lines[0]}")
  fig[$key,later_plain]=$(median <<<"${lines[1]}")
  mapfile -t lines < <(latencies "http://$public/" "$public_host")
  fig[$key,first_tunnel]=$(median <<<"${lines[0]}")
  fig[$key,later_tunnel]=$(median <<<"${lines[1]}")

  fig[$key,client_hwm]=$(proc_status "$client_pid" VmHWM)
  fig[$key,server_hwm]=$(proc_status "$server_pid" VmHWM)
  local k
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do stop_process "${pids[k]}"; done
  pids=()
}

echo "machine: $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'); $(mib "$bytes") MiB per transfer, $requests connections per latency figure; relay and local service from $tools"
for profile in "${profiles[@]}"; do
  for ((b = 0; b < ${#builds[@]}; b++)); do
    echo "${builds[b]}: ${profile%%:*} ms, ${profile##*:} Mbit/s ..."
    measure "${builds[b]}" "$b" "$profile"
  done
done

# --- Summary ---------------------------------------------------------------------------------------
row() {  # label plain tunnel ratio target
  printf '  %-38s %10s %10s %7s  %s\n' "$@"
}
for ((b = 0; b < ${#builds[@]}; b++)); do
  echo
  echo "=== ${builds[b]}"
  for profile in "${profiles[@]}"; do
    rtt=${profile%%:*} rate=${profile##*:} k=$b,$profile
    link_bps=$(awk -v r="$rate" 'BEGIN { print r * 1e6 / 8 }')
    echo "--- link: $rtt ms round trip, $rate Mbit/s ($(mib "$link_bps") MiB/s)"
    row "figure" "plain" "tunnel" "ratio" "target met"
    r=$(ratio "${fig[$k,down_tunnel]}" "${fig[$k,down_plain]}"); fig[$k,r_down]=$r
    row "download $(mib "$bytes") MiB (MiB/s)" "$(mib "${fig[$k,down_plain]}")" "$(mib "${fig[$k,down_tunnel]}")" "$r" "$(verdict "$r" ">=" 0.8) (>= 0.8)"
    r=$(ratio "${fig[$k,echo_tunnel]}" "${fig[$k,echo_plain]}"); fig[$k,r_echo]=$r
    row "echo $(mib "$bytes") MiB, up+down (MiB/s)" "$(mib "${fig[$k,echo_plain]}")" "$(mib "${fig[$k,echo_tunnel]}")" "$r" "$(verdict "$r" ">=" 0.8) (>= 0.8)"
    r=$(ratio "${fig[$k,first_tunnel]}" "${fig[$k,first_plain]}"); fig[$k,r_first]=$r
    row "first request, new connection (ms)" "${fig[$k,first_plain]}" "${fig[$k,first_tunnel]}" "$r" "$(verdict "$r" "<=" 1.1) (<= 1.1)"
    r=$(ratio "${fig[$k,later_tunnel]}" "${fig[$k,later_plain]}"); fig[$k,r_later]=$r
    row "later request, kept alive (ms)" "${fig[$k,later_plain]}" "${fig[$k,later_tunnel]}" "$r" "$(verdict "$r" "<=" 1.1) (<= 1.1)"
    printf '  %-38s %10s %10s\n' "peak memory, client / service (MiB)" \
      "$(mib_kb "${fig[$k,client_hwm]}")" "$(mib_kb "${fig[$k,server_hwm]}")"
    printf '  %-38s %s MiB/s once answering (%s of the link), relay CPU %s%% of a core;\n  %-38s round trip %s ms kept alive (%s of %s), %s with a new connection\n' \
      "the relay (plain)" "$(mib "${fig[$k,link_rate]}")" "$(ratio "${fig[$k,link_rate]}" "$link_bps")" "${fig[$k,relay_cpu]}" \
      "" "${fig[$k,later_plain]}" "$(ratio "${fig[$k,later_plain]}" "$rtt")" "$rtt" \
      "$(awk -v f="${fig[$k,first_plain]}" -v r="$rtt" 'BEGIN { printf "%.2f RTT", f / r }')"
  done
done

if ((${#builds[@]} > 1)); then
  echo
  echo "=== ratios tunnel / plain side by side"
  header=$(printf '%-44s' "profile, figure")
  for build in "${builds[@]}"; do header+=$(printf ' %16s' "$(basename "$build")"); done
  echo "$header"
  for profile in "${profiles[@]}"; do
    for pair in "r_down:download (>= 0.8)" "r_echo:echo (>= 0.8)" "r_first:first request (<= 1.1)" "r_later:later request (<= 1.1)"; do
      line=$(printf '%-44s' "${profile%%:*} ms ${profile##*:} Mbit/s ${pair#*:}")
      for ((b = 0; b < ${#builds[@]}; b++)); do line+=$(printf ' %16s' "${fig[$b,$profile,${pair%%:*}]}"); done
      echo "$line"
    done
  done
fi
