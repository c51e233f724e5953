#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built by CMake (the fuzz preset: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, the product's own libraries; build-fuzz/) and run over their corpora.
#   scripts/fuzz.sh build                  builds every target
#   scripts/fuzz.sh all [seconds]          builds, then runs every target for `seconds` (default 10),
#                                          FUZZ_JOBS at a time (default: the number of cores)
#   scripts/fuzz.sh <target> [seconds]     builds and runs one target (default 60 s), e.g. mux 60
#   scripts/fuzz.sh merge <target>         adds to fuzz/<target>/corpus/ the inputs of the target's
#                                          working corpus that reach code the seed corpus does not
# The seed corpus fuzz/<target>/corpus/ is only read by a run; the inputs a run discovers go to
# build-fuzz/runs/<target>/corpus/, what makes it fail to build-fuzz/runs/<target>/artifacts/. Exits
# non-zero on a build failure or when a fuzzer finds a crash, a leak or a time-out.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build-fuzz"
command="${1:?usage: scripts/fuzz.sh build | all [seconds] | <target> [seconds] | merge <target>}"

build_targets() {
  # The preset's first configure only; later builds re-run CMake themselves when needed.
  if [ ! -f "$build/build.ninja" ]; then
    cmake --preset fuzz >/dev/null
  fi
  cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-$(nproc)}"
}

# run_target NAME SECONDS: one run over the seed and working corpora; its log in runs/NAME/log.
run_target() {
  local name=$1 seconds=$2 dir="$build/runs/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "$repo/fuzz/$name/corpus" >"$dir/log" 2>&1
}

# summary NAME STATUS: one line from the run's final statistics.
summary() {
  local name=$1 status=$2 log="$build/runs/$1/log" runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '  %-18s %s  %s runs, coverage %s\n' "$name" \
    "$([ "$status" = 0 ] && echo ok || echo FAILED)" "${runs:-?}" "${cov:-?}"
}

case "$command" in
  build)
    build_targets
    ;;
  all)
    seconds="${2:-10}"
    jobs="${FUZZ_JOBS:-$(nproc)}"
    build_targets
    mapfile -t names <"$build/fuzz/targets.txt"
    declare -A pid_of=()
    status=0
    failed=()
    echo "fuzzing ${#names[@]} targets for ${seconds} s each, ${jobs} at a time"
    # Runs in batches of `jobs`; each batch lasts about `seconds`.
    for ((i = 0; i < ${#names[@]}; i += jobs)); do
      for name in "${names[@]:i:jobs}"; do
        run_target "$name" "$seconds" &
        pid_of[$name]=$!
      done
      for name in "${names[@]:i:jobs}"; do
        if wait "${pid_of[$name]}"; then
          summary "$name" 0
        else
          summary "$name" 1
          failed+=("$name")
          status=1
        fi
      done
    done
    for name in "${failed[@]}"; do
      echo "== $name failed; the end of its log ($build/runs/$name/log):" >&2
      tail -n 60 "$build/runs/$name/log" >&2
    done
    exit "$status"
    ;;
  merge)
    name="${2:?usage: scripts/fuzz.sh merge <target>}"
    [ -d "$build/runs/$name/corpus" ] || { echo "no working corpus for $name: run it first" >&2; exit 2; }
    "$build/fuzz/${name}_fuzz" -merge=1 -timeout=20 -rss_limit_mb=2048 \
      "$repo/fuzz/$name/corpus" "$build/runs/$name/corpus"
    ;;
  *)
    name="$command"
    seconds="${2:-60}"
    [ -d "$repo/fuzz/$name/corpus" ] || { echo "unknown fuzz target: $name" >&2; exit 2; }
    build_targets
    status=0
    run_target "$name" "$seconds" || status=$?
    summary "$name" "$status"
    [ "$status" = 0 ] || tail -n 60 "$build/runs/$name/log" >&2
    exit "$status"
    ;;
esac
