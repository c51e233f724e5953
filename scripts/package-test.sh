#!/usr/bin/env bash
# Builds the Debian package from a configured release build and checks what a user gets from it:
#   scripts/package-test.sh [BUILD_DIR]      default: build (the release preset's folder)
# - the package's control fields and its file list (dpkg-deb), against the expected layout;
# - lintian: no errors and no warnings (informational tags are printed);
# - the package unpacked into a temporary root (dpkg -x): the installed `pravellix -h` prints the
#   exact usage text with status 2, `pravellix-server --help` its usage with status 0;
# - both man pages render with `man -l` without a warning;
# - the bash completion files complete options, command words and the config file's tunnel names;
# - both systemd user units pass `systemd-analyze verify` (skipped, with a note, without systemd);
# - `cmake --install` with --prefix and DESTDIR lays out the same files below another prefix;
# - the tunnel unit's command, run with an environment file, tunnels a page and stops on SIGTERM;
# - the up unit's command runs the tunnels of a config file, its reload adds one, SIGTERM stops it.
# Everything happens in a temporary folder that is removed at the end.
set -euo pipefail
for tool in cpack dpkg-deb lintian man curl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
source "$repo/scripts/lib/processes.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_process "$pid" TERM 5; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
default_key=$(cache_value PRAVELLIX_DEFAULT_API_KEY)

# 1. The package, built by CPack from the release build. CPack packages what the build holds, so
# the installed targets are brought up to date first.
cmake --build "$build" -j "${PACKAGE_JOBS:-2}" --target pravellix pravellix-server pravellix-man \
  >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; echo "FAIL: build" >&2; exit 1; }
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
}
debs=("$work"/out/pravellix_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no package in $work/out" >&2; exit 1; }
deb=${debs[0]}
pass "built $(basename "$deb")"

# 2. Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pravellix ] && pass "Package: pravellix" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && pass "Version: $version" || fail "Version is '$(field Version)', not $version"
depends=$(field Depends)
for lib in libc6 libstdc++6 libcurl4 libssl3 libboost-json1.81.0; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
pass "Depends: $depends"
[ -n "$(field Description)" ] && [ -n "$(field Maintainer)" ] || fail "Description or Maintainer missing"

# 3. The file list: paths, modes and owners.
cat >"$work/expected" <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/pravellix
-rwxr-xr-x root/root ./usr/bin/pravellix-server
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/user/
-rw-r--r-- root/root ./usr/lib/systemd/user/pravellix-tunnel@.service
-rw-r--r-- root/root ./usr/lib/systemd/user/pravellix-up.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/pravellix
-rw-r--r-- root/root ./usr/share/bash-completion/completions/pravellix-server
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/pravellix/
-rw-r--r-- root/root ./usr/share/doc/pravellix/README.md
-rw-r--r-- root/root ./usr/share/doc/pravellix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/pravellix/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/pravellix-server.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/pravellix.1.gz
LIST
dpkg-deb -c "$deb" | awk '$6 != "./" {print $1, $2, $6}' | LC_ALL=C sort -k3 >"$work/actual"
LC_ALL=C sort -k3 -o "$work/expected" "$work/expected"
if diff -u "$work/expected" "$work/actual" >"$work/list.diff"; then
  pass "file list ($(wc -l <"$work/expected") entries)"
else
  fail "file list differs from the expected layout:"
  cat "$work/list.diff" >&2
fi

# 4. lintian: errors and warnings fail the test (the package has none: a new one needs a fix or
# a deliberate override); informational tags are shown.
if lintian --allow-root --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian: no errors, no warnings"
else
  fail "lintian reports errors or warnings"
fi
sed 's/^/  lintian| /' "$work/lintian.log"

# 5. The unpacked programs.
root="$work/root"
dpkg -x "$deb" "$root"
program="$root/usr/bin/pravellix"
{
  echo "Usage of $program:"
  echo "  -api-key string"
  if [ -n "$default_key" ]; then
    printf '    \tThe api key for your account (default "%s")\n' "$default_key"
  else
    printf '    \tThe api key for your account\n'
  fi
  echo "  -project int"
  printf '    \tThe id of the project you want to tunnel\n'
} >"$work/usage.expected"
status=0
"$program" -h >"$work/h.out" 2>"$work/h.err" </dev/null || status=$?
if [ "$status" = 2 ] && [ ! -s "$work/h.out" ] && cmp -s "$work/usage.expected" "$work/h.err"; then
  pass "installed pravellix -h: the usage text, status 2"
else
  fail "installed pravellix -h: status $status, output:"
  diff -u "$work/usage.expected" "$work/h.err" >&2 || true
fi
status=0
"$root/usr/bin/pravellix-server" --help >"$work/sh.out" 2>"$work/sh.err" </dev/null || status=$?
if [ "$status" = 0 ] && [ ! -s "$work/sh.err" ] &&
  [ "$(head -n1 "$work/sh.out")" = "Usage: pravellix-server [options]" ] &&
  grep -q -- '--max-streams N' "$work/sh.out"; then
  pass "installed pravellix-server --help: its usage text, status 0"
else
  fail "installed pravellix-server --help: status $status"
  cat "$work/sh.out" "$work/sh.err" >&2
fi

# 6. Man pages: rendered without a warning, with their sections.
for page in pravellix pravellix-server; do
  file="$root/usr/share/man/man1/$page.1.gz"
  if LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" >"$work/$page.txt" 2>"$work/$page.warn" &&
    [ ! -s "$work/$page.warn" ] &&
    grep -q '^SYNOPSIS' "$work/$page.txt" && grep -q '^EXIT STATUS' "$work/$page.txt" &&
    grep -q '^SECURITY NOTES' "$work/$page.txt"; then
    pass "man -l $page.1.gz renders without warnings"
  else
    fail "man -l $page.1.gz:"
    cat "$work/$page.warn" >&2
  fi
done
grep -q 'PRAVELLIX_API_HOST' "$work/pravellix.txt" && grep -q 'PRAVELLIX_TUNNEL_HOST' "$work/pravellix.txt" ||
  fail "pravellix(1) does not name the deployment variables"
grep -q '^CONFIGURATION FILE' "$work/pravellix.txt" && grep -q 'PRAVELLIX_CONFIG' "$work/pravellix.txt" &&
  grep -q 'pravellix-up.service' "$work/pravellix.txt" ||
  fail "pravellix(1) does not describe the config file, PRAVELLIX_CONFIG and pravellix-up.service"

# 7. Bash completion, as bash-completion loads it: options, command words, option values, and
# after `up` the tunnel names of the config file that the program would read (PRAVELLIX_CONFIG,
# else XDG_CONFIG_HOME when it is absolute, else HOME), those already given left out.
mkdir -p "$work/completion/xdg/pravellix" "$work/completion/home/.config/pravellix"
cat >"$work/completion/config.toml" <<'TOML'
api_key = "k"
# [tunnels.commented]
[tunnels.web]
project = 1
  [ tunnels . api ]  # blanks around the parts are allowed
project = 2
[tunnels."quoted name"]
[tunnels.web.nested]
[tunnelsx.other]
[tunnels.hook-1_x]
project = 3
TOML
echo '[tunnels.from-xdg]' >"$work/completion/xdg/pravellix/config.toml"
echo '[tunnels.from-home]' >"$work/completion/home/.config/pravellix/config.toml"
cat >"$work/completion.sh" <<'SH'
source "$1/pravellix"; source "$1/pravellix-server"
export PRAVELLIX_CONFIG=$2/config.toml XDG_CONFIG_HOME= HOME=$2/nowhere
check() {  # expected words, then the command line; its last word is the one being completed
  local want=$1 fn; shift
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
  fn=$(complete -p "$1" | awk '{print $3}'); "$fn"
  [[ "${COMPREPLY[*]}" == "$want" ]] || { echo "[$*] gives '${COMPREPLY[*]}', not '$want'"; exit 1; }
}
check "tunnel install up config" pravellix ""
check "-api-key -project -help" pravellix -
check "--api-key" pravellix --a
check "" pravellix -project ""
check "tunnel install up config" pravellix -project = 5 -api-key k ""
check "" pravellix tunnel ""
check "check add-key" pravellix config ""
check "add-key" pravellix -api-key k config a
check "" pravellix config check ""
check "web api hook-1_x" pravellix up ""
check "api hook-1_x" pravellix -api-key = k up web ""
check "hook-1_x" pravellix -- up web api h
PRAVELLIX_CONFIG= XDG_CONFIG_HOME=$2/xdg check "from-xdg" pravellix up ""
PRAVELLIX_CONFIG= XDG_CONFIG_HOME=relative HOME=$2/home check "from-home" pravellix up ""
PRAVELLIX_CONFIG=$2/missing.toml check "" pravellix up ""
check "--cert --cert-out" pravellix-server --cer
check "" pravellix-server --api-listen ""
SH
if out=$(bash "$work/completion.sh" "$root/usr/share/bash-completion/completions" "$work/completion" 2>&1); then
  pass "bash completion"
else
  fail "bash completion: $out"
fi

# 8. The systemd user units. The template is checked as an instance (templates cannot be loaded
# by themselves), each with ExecStart pointing into the unpacked tree and the unpacked man pages
# on MANPATH, so that its command and its Documentation= are checked too. A user manager needs a
# login session, so the system manager's checker reads them: the directives are the same. Unknown
# or malformed directives are only warned about (and ignored), so any output fails the check.
units="$root/usr/lib/systemd/user"
unit="$units/pravellix-tunnel@.service"
grep -q '^ExecStart=/usr/bin/pravellix -project=${PRAVELLIX_PROJECT} tunnel $PRAVELLIX_LOCAL_ADDRESS$' "$unit" ||
  fail "the unit does not run /usr/bin/pravellix tunnel as expected"
grep -q '^ExecStart=/usr/bin/pravellix up$' "$units/pravellix-up.service" &&
  grep -q '^ExecReload=/bin/kill -HUP $MAINPID$' "$units/pravellix-up.service" ||
  fail "pravellix-up.service does not run /usr/bin/pravellix up and reload it with SIGHUP"
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/unit"
  for checked in pravellix-tunnel@.service:pravellix-tunnel@check.service \
    pravellix-up.service:pravellix-up.service; do
    sed "s|/usr/bin/pravellix|$program|" "$units/${checked%%:*}" >"$work/unit/${checked#*:}"
    if MANPATH="$root/usr/share/man" SYSTEMD_LOG_LEVEL=notice \
      systemd-analyze verify "$work/unit/${checked#*:}" >"$work/verify.log" 2>&1 &&
      [ ! -s "$work/verify.log" ]; then
      pass "systemd-analyze verify ${checked%%:*}"
    else
      fail "systemd-analyze verify ${checked%%:*}:"
      cat "$work/verify.log" >&2
    fi
  done
else
  echo "skip: systemd-analyze verify (systemd is not installed here)"
fi

# 9. `cmake --install` with another prefix and DESTDIR: the same files, uncompressed, and units
# that name the executable below that prefix.
DESTDIR="$work/destdir" cmake --install "$build" --prefix /opt/pravellix >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
(cd "$work/destdir" && find . -type f | LC_ALL=C sort) >"$work/installed"
sed -n 's|^-[^ ]* [^ ]* \./usr/|./opt/pravellix/|p' "$work/expected" | sed 's/\.gz$//' |
  LC_ALL=C sort >"$work/installed.expected"
if diff -u "$work/installed.expected" "$work/installed" >"$work/installed.diff" &&
  grep -q '^ExecStart=/opt/pravellix/bin/pravellix ' \
    "$work/destdir/opt/pravellix/lib/systemd/user/pravellix-tunnel@.service" &&
  grep -q '^ExecStart=/opt/pravellix/bin/pravellix up$' \
    "$work/destdir/opt/pravellix/lib/systemd/user/pravellix-up.service"; then
  pass "cmake --install --prefix /opt/pravellix with DESTDIR"
else
  fail "cmake --install layout:"
  cat "$work/installed.diff" >&2
fi

# 10. The tunnel unit's command with an environment file, as the user manager runs it, from the
# unpacked package against the unpacked reference service: it tunnels a local page, and SIGTERM
# (the unit's KillSignal) stops it with status 0 well within the unit's TimeoutStopSec. bash expands
# the ExecStart line the way systemd does for these plain values (${VAR} one word, $VAR none if
# unset). The config file the program also reads is looked for in the test's folder only, where
# there is none yet, so that the user's own cannot change what is checked.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
mkdir -p "$work/site" "$work/config/pravellix"
echo "packaged tunnel works" >"$work/site/index.html"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" 0 >"$work/site.out" 2>&1 &
pids+=($!)
# Two projects for the tunnels of step 11; the first is the built-in demo project's twin.
"$root/usr/bin/pravellix-server" --api-listen 127.0.0.1:0 --tunnel-listen 127.0.0.1:0 \
  --public-listen 127.0.0.1:0 --cert-out "$work/service-cert.pem" \
  --project id=1,key=demo-key,identifier=demo-identifier,subdomain=demo \
  --project id=2,key=demo-key,identifier=second-identifier,subdomain=second \
  >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
if site=$(wait_for_line "$work/site.out" 'Serving HTTP on' 20) &&
  api=$(wait_for_line "$work/server.out" '^api listening on ' 20) &&
  tunnel=$(wait_for_line "$work/server.out" '^tunnel listening on ' 20) &&
  public=$(wait_for_line "$work/server.out" '^public listening on ' 20); then
  site_port=$(sed -E 's/.* port ([0-9]+).*/\1/' <<<"$site")
  public=${public##* }
  env_file="$work/config/pravellix/check.env"
  (umask 077 && cat >"$env_file") <<ENV
PRAVELLIX_PROJECT=1
PRAVELLIX_API_KEY=demo-key
PRAVELLIX_LOCAL_ADDRESS=127.0.0.1:$site_port
PRAVELLIX_API_HOST=${api##* }
PRAVELLIX_TUNNEL_HOST=${tunnel##* }
SSL_CERT_FILE=$work/service-cert.pem
ENV
  (set -a && source "$env_file" && unset PRAVELLIX_CONFIG && export XDG_CONFIG_HOME="$work/config" &&
    eval "exec ${exec_start//\/usr\/bin\//$root/usr/bin/}") \
    >"$work/client.out" 2>"$work/client.err" </dev/null &
  client=$!
  pids+=($client)
  if wait_for_line "$work/client.out" 'ClientConnecting->ClientConnected' 30 >/dev/null &&
    page=$(curl -sS --max-time 20 -H "Host: demo.localhost:${public##*:}" "http://$public/") &&
    [ "$page" = "packaged tunnel works" ]; then
    pass "the unit's command tunnels a local page"
  else
    fail "the unit's command did not tunnel the page: ${page:-}"
    cat "$work/client.err" >&2
  fi
  kill -TERM "$client"
  status=0
  for ((i = 0; i < 200; i++)); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$client" 2>/dev/null; then
    fail "the tunnel did not stop within 20 s of SIGTERM"
  else
    wait "$client" || status=$?
    [ "$status" = 0 ] && pass "SIGTERM stops the tunnel with status 0" ||
      fail "the tunnel ended with status $status on SIGTERM"
  fi

  # 11. The up unit's command, as the user manager runs it (its environment holds no key), with a
  # config file of mode 0600 below XDG_CONFIG_HOME: the file's tunnel serves the page, its lines
  # prefixed with its name. A second tunnel is added to the file and the unit's ExecReload line
  # (SIGHUP) run: the new one serves the page too, while the first is not reconnected. SIGTERM
  # stops both with status 0.
  up_unit="$units/pravellix-up.service"
  config="$work/config/pravellix/config.toml"
  (umask 077 && cat >"$config") <<TOML
api_key = "demo-key"
api_host = "${api##* }"
tunnel_host = "${tunnel##* }"

[tunnels.first]
project = 1
local = "127.0.0.1:$site_port"
TOML
  up_start=$(sed -n 's/^ExecStart=//p' "$up_unit")
  (unset PRAVELLIX_CONFIG PRAVELLIX_API_KEY PRAVELLIX_API_HOST PRAVELLIX_TUNNEL_HOST PRAVELLIX_INSPECT &&
    export XDG_CONFIG_HOME="$work/config" SSL_CERT_FILE="$work/service-cert.pem" &&
    eval "exec ${up_start//\/usr\/bin\//$root/usr/bin/}") >"$work/up.out" 2>"$work/up.err" </dev/null &
  up=$!
  pids+=($up)
  fetch() { curl -sS --max-time 20 -H "Host: $1.localhost:${public##*:}" "http://$public/"; }
  connected='ClientConnecting->ClientConnected'
  page=
  if wait_for_line "$work/up.out" "^first [|] .*$connected" 30 >/dev/null &&
    page=$(fetch demo) && [ "$page" = "packaged tunnel works" ]; then
    pass "the up unit's command runs the config file's tunnel"
  else
    fail "the up unit's command did not tunnel the page: ${page:-}"
    cat "$work/up.err" >&2
  fi
  cat >>"$config" <<TOML

[tunnels.second]
project = 2
local = "127.0.0.1:$site_port"
TOML
  page=
  (MAINPID=$up && eval "$(sed -n 's/^ExecReload=//p' "$up_unit")") || fail "the up unit's reload line failed"
  if wait_for_line "$work/up.out" "^second [|] .*$connected" 30 >/dev/null &&
    page=$(fetch second) && [ "$page" = "packaged tunnel works" ] &&
    page=$(fetch demo) && [ "$page" = "packaged tunnel works" ] &&
    [ "$(grep -c "^first [|] .*$connected" "$work/up.out")" = 1 ]; then
    pass "the up unit's reload starts an added tunnel and leaves the running one alone"
  else
    fail "the up unit's reload: ${page:-}"
    cat "$work/up.out" "$work/up.err" >&2
  fi
  status=0
  if ! kill -TERM "$up" 2>/dev/null; then
    wait "$up" || status=$?
    fail "up ended by itself, with status $status, before SIGTERM"
  else
    for ((i = 0; i < 200; i++)); do kill -0 "$up" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$up" 2>/dev/null; then
      fail "up did not stop within 20 s of SIGTERM"
    else
      wait "$up" || status=$?
      [ "$status" = 0 ] && pass "SIGTERM stops up with status 0" || fail "up ended with status $status on SIGTERM"
    fi
  fi
else
  fail "the unpacked reference service or the local page did not start"
  cat "$work/server.err" >&2
fi

if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: all checks passed"
