#!/usr/bin/env bash
# Installs what is needed, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer)
# and the release build, runs every test, then the threaded suites under ThreadSanitizer, then
# builds the Debian package and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [ -f tests/interop/package.json ]; then
  bash scripts/install-node-deps.sh
fi

jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
# The release build of the two products; the benchmarks build with `cmake --build --preset release`.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target pravellix pravellix-server

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset test -j "$jobs"

# The suites whose code runs on more than one thread, once more under ThreadSanitizer.
TSAN_JOBS="$jobs" bash scripts/tsan.sh

# The Debian package of the release build: its layout, lintian, the installed programs, man pages,
# completion and the systemd unit.
bash scripts/package-test.sh build
