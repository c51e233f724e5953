#!/usr/bin/env bash
# Builds the tests whose code runs on more than one thread (web API requests are cancelled from
# other threads and share one connection pool across event loops on several threads; the
# native-messaging host reads standard input on a thread of its own) with ThreadSanitizer in a
# build folder of their own, and runs them.
#   scripts/tsan.sh [build-dir]        default: build-tsan beside the sources
# TSAN_JOBS sets the build's parallelism (default 2). Exits non-zero on a build failure, a failed
# test or a reported data race.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${TSAN_BUILD_DIR:-$repo/build-tsan}}"
jobs="${TSAN_JOBS:-2}"

# -Wno-tsan: GCC warns at every Asio handler completion that TSan does not model
# atomic_thread_fence; Asio's queues also take a mutex there, which TSan does see.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g -O1 -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DPRAVELLIX_SANITIZE=OFF -DPRAVELLIX_BUILD_TESTS=ON -DPRAVELLIX_BUILD_BENCH=OFF

suites=(webapi command browser)
targets=()
for suite in "${suites[@]}"; do targets+=("${suite}_tests"); done
cmake --build "$build" --target "${targets[@]}" -j"$jobs"

# halt_on_error: a race fails the run instead of only printing a report. Suppressions are kept
# for proven false positives in third-party code only (see the file).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$repo/scripts/tsan.supp ${TSAN_OPTIONS:-}"
status=0
for suite in "${suites[@]}"; do
  echo "== ${suite}_tests under ThreadSanitizer"
  # The executables run whole (not through ctest, whose test list spans every suite); each run is
  # bounded so that a hang cannot stall the script.
  if ! timeout --kill-after=10 900 "$build/tests/$suite/${suite}_tests" --gtest_brief=1; then
    echo "${suite}_tests failed under ThreadSanitizer" >&2
    status=1
  fi
done
exit "$status"
