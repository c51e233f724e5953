#!/usr/bin/env bash
# Runs the tests whose product code runs on more than one thread under ThreadSanitizer: the tests
# labelled `threads` (the native-messaging host's reader thread; web API requests from loops on
# several threads, sharing one connection pool and cancelled from other threads; the locks of
# whole-line output and of the proxy's record of its callers). The tsan preset builds those
# suites alone, in build-tsan/, with the shared precompiled header. ctest runs each test in a
# process of its own, suite after suite, so that a race, a failure or a hang is reported with its
# test and suite and hides nothing else. Tests labelled `slow` only wait on fixed timers; the
# sanitizer run of the test command has them.
#   scripts/tsan.sh [build|run]        both by default
# TSAN_JOBS sets the parallelism (default: the number of cores). Exits non-zero on a build failure,
# a failed test or a reported data race.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build-tsan"
jobs="${TSAN_JOBS:-$(nproc)}"
step="${1:-all}"

if [ "$step" = all ] || [ "$step" = build ]; then
  # The preset's first configure only; later builds re-run CMake themselves when needed.
  if [ ! -f "$build/build.ninja" ]; then
    cmake --preset tsan >/dev/null
  fi
  cmake --build --preset tsan -j "$jobs"
fi
[ "$step" = build ] && exit 0

# halt_on_error: a race fails its test instead of only printing a report. Suppressions are kept
# for proven false positives in third-party code only (see the file).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$repo/scripts/tsan.supp ${TSAN_OPTIONS:-}"
suites=$(sed -n 's/^PRAVELLIX_TEST_SUITES:STRING=//p' "$build/CMakeCache.txt" | tr ';' ' ')
status=0
report=()
for suite in $suites; do
  echo "== $suite under ThreadSanitizer"
  log="$build/Testing/tsan-$suite.log"
  mkdir -p "$(dirname "$log")"
  start=$SECONDS
  if ctest --test-dir "$build" -L '^threads$' -L "^$suite\$" -LE '^slow$' -j "$jobs" \
      --output-on-failure --no-tests=ignore 2>&1 | tee "$log"; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  report+=("$(printf '  %-10s %-6s %-32s %4d s' "$suite" "$result" "${counts:-no tests}" $((SECONDS - start)))")
  # The names of the tests that failed, from ctest's list at the end of the run.
  while read -r line; do report+=("      $line"); done < <(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ')
done
echo "ThreadSanitizer, by suite:"
printf '%s\n' "${report[@]}"
exit "$status"
