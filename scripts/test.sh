#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer)
# and the release build, runs every test, then the threaded tests under ThreadSanitizer, builds
# every fuzz target and runs each for a short while, then builds the Debian package and checks it.
# Ends with the time each phase took. A phase that fails does not stop the ones that do not need
# it; the command then exits non-zero.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

phases=()
failed=0
# phase NAME COMMAND...: runs COMMAND and records its wall time and result.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "==== $name"
  "$@" || status=$?
  phases+=("$(printf '%-44s %5d s  %s' "$name" $((SECONDS - start)) "$([ $status = 0 ] && echo ok || echo FAILED)")")
  [ $status = 0 ] || failed=1
  return $status
}
skipped() {
  phases+=("$(printf '%-44s %7s  %s' "$1" "" "skipped: $2")")
}
report() {
  echo
  echo "Phase times (wall clock, $(nproc) cores):"
  printf '  %s\n' "${phases[@]}"
  printf '  %-44s %5d s\n' "total" "$SECONDS"
}
trap report EXIT

phase "install dependencies" bash scripts/install-deps.sh || exit 1
if [ -f tests/interop/package.json ]; then
  phase "install Node.js dependencies" bash scripts/install-node-deps.sh || exit 1
fi

configure() {
  # The presets' first configure only; later builds re-run CMake themselves when needed.
  [ -f "$2/build.ninja" ] || cmake --preset "$1" >/dev/null
}
build_test() { configure test build-test && cmake --build --preset test -j "$jobs"; }
# The release build of the two products; the benchmarks build with `cmake --build --preset release`.
build_release() {
  configure release build && cmake --build --preset release -j "$jobs" --target pravellix pravellix-server
}

phase "build: tests (ASan/UBSan)" build_test && test_built=1 || test_built=0
phase "build: release" build_release && release_built=1 || release_built=0
# Every test file compiles without the precompiled header it is built with.
phase "check: test files without precompiled header" bash scripts/no-pch-check.sh build-test

# The ThreadSanitizer and fuzz builds go on beside the ASan/UBSan tests, one after the other and
# at a lower priority: the tests spend most of their time waiting on sockets and timers, and the
# builds take the cores they leave. Their output is shown once they are done.
side_logs=$(mktemp -d)
side_builds() {
  local start
  start=$SECONDS
  nice -n 10 env TSAN_JOBS="$jobs" bash scripts/tsan.sh build >"$side_logs/tsan" 2>&1
  echo "$? $((SECONDS - start))" >"$side_logs/tsan.result"
  start=$SECONDS
  nice -n 10 bash scripts/fuzz.sh build >"$side_logs/fuzz" 2>&1
  echo "$? $((SECONDS - start))" >"$side_logs/fuzz.result"
}
side_builds &
side_pid=$!
# side_phase NAME LOG: the output and the recorded time and result of a build made beside the tests.
side_phase() {
  local status seconds
  echo "==== $1 (beside the tests)"
  cat "$side_logs/$2"
  read -r status seconds <"$side_logs/$2.result" || { status=1 seconds=0; }
  phases+=("$(printf '%-44s %5d s  %s' "$1 (beside the tests)" "$seconds" "$([ "$status" = 0 ] && echo ok || echo FAILED)")")
  [ "$status" = 0 ] || failed=1
  return "$status"
}

if [ $test_built = 1 ]; then
  phase "tests (ASan/UBSan)" ctest --preset test -j "$jobs"
else
  skipped "tests (ASan/UBSan)" "the build failed"
fi
phase "wait for the builds beside the tests" wait "$side_pid"

# The tests whose code runs on more than one thread, once more under ThreadSanitizer.
if side_phase "build: ThreadSanitizer" tsan; then
  phase "tests (ThreadSanitizer)" env TSAN_JOBS="$jobs" bash scripts/tsan.sh run
else
  skipped "tests (ThreadSanitizer)" "the build failed"
fi

# Every fuzz target, built from the product's libraries, runs 10 s over its corpus.
if side_phase "build: fuzz targets" fuzz; then
  phase "fuzz runs, 10 s each" env FUZZ_JOBS="$jobs" bash scripts/fuzz.sh all 10
else
  skipped "fuzz runs" "the build failed"
fi
rm -rf "$side_logs"

# The Debian package of the release build: its layout, lintian, the installed programs, man pages,
# completion and the systemd unit.
if [ $release_built = 1 ]; then
  phase "package test" bash scripts/package-test.sh build
else
  skipped "package test" "the release build failed"
fi

exit $failed
