#!/usr/bin/env bash
# Builds a libFuzzer target with clang++ (outside the CMake build) and runs it.
#   scripts/fuzz.sh <target> [seconds]      e.g. scripts/fuzz.sh mux 60
# The seed corpus is fuzz/<target>/corpus/ (read only); inputs the run discovers go to a
# working corpus in the build folder, crashes to its artifacts/ folder. Exits non-zero when the
# fuzzer finds a crash, a leak or a time-out.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh <target> [seconds]}"
seconds="${2:-60}"
out="${FUZZ_BUILD_DIR:-$repo/build-fuzz}/$target"
cxx="${CXX_FUZZ:-clang++-14}"

case "$target" in
  mux)
    sources=("$repo"/fuzz/mux/*.cc "$repo"/src/mux/*.cc "$repo/src/common/std_log.cc"
             "$repo/src/common/output.cc")
    libs=(-lfmt -lssl -lcrypto -lpthread)
    ;;
  control)
    sources=("$repo"/fuzz/control/*.cc "$repo/src/tunnel/control_message.cc")
    libs=(-lboost_json -lfmt -lpthread)
    ;;
  connect_response)
    sources=("$repo"/fuzz/connect_response/*.cc "$repo/src/tunnel/connect_request.cc")
    libs=(-lfmt -lpthread)
    with_beast=1
    ;;
  api_answer)
    sources=("$repo"/fuzz/api_answer/*.cc "$repo/src/webapi/host_registration.cc"
             "$repo/src/common/json_lenient.cc" "$repo/src/common/json_encode.cc"
             "$repo/src/common/utf8.cc")
    libs=(-lboost_json -lpthread)
    ;;
  native_frames)
    sources=("$repo"/fuzz/native_frames/*.cc "$repo/src/browser/frame.cc"
             "$repo/src/browser/message.cc" "$repo/src/common/json_lenient.cc"
             "$repo/src/common/json_encode.cc" "$repo/src/common/utf8.cc")
    libs=(-lboost_json -lpthread)
    ;;
  options)
    sources=("$repo"/fuzz/options/*.cc "$repo/src/cli/options.cc" "$repo/src/common/go_quote.cc"
             "$repo/src/common/utf8.cc")
    libs=(-lfmt -lpthread)
    ;;
  manifest_path)
    sources=("$repo"/fuzz/manifest_path/*.cc "$repo/src/browser/bindata.cc"
             "$repo/src/browser/file_path.cc" "$repo/src/browser/manifest_template.cc"
             "$repo/src/common/json_lenient.cc" "$repo/src/common/go_quote.cc"
             "$repo/src/common/utf8.cc")
    libs=(-lboost_json -lfmt -lz -lpthread)
    with_manifest_template=1
    ;;
  *)
    echo "unknown fuzz target: $target" >&2
    exit 2
    ;;
esac

mkdir -p "$out/obj" "$out/work-corpus" "$out/artifacts"
# -fsanitize=function trips a clang 14 code-generation fault on coroutines.
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
       -fno-omit-frame-pointer
       -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
       -DBOOST_ASIO_NO_DEPRECATED -I "$repo/src"
       # Asio recycles coroutine frames itself unless told not to; without recycling the
       # address sanitizer sees every use of a finished frame.
       -DBOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)

# Asio's compiled part changes only with the compiler; build it once.
asio_obj="$out/obj/asio_impl.o"
if [ ! -f "$asio_obj" ]; then
  echo '#include <boost/asio/impl/src.hpp>' | "$cxx" "${flags[@]}" -x c++ -c - -o "$asio_obj"
fi
objs=("$asio_obj")
# Beast's compiled part, for the targets that read HTTP.
if [ -n "${with_beast:-}" ]; then
  beast_obj="$out/obj/beast_impl.o"
  if [ ! -f "$beast_obj" ]; then
    echo '#include <boost/beast/src.hpp>' | "$cxx" "${flags[@]}" -x c++ -c - -o "$beast_obj"
  fi
  objs+=("$beast_obj")
fi
# The embedded manifest template, made the way the CMake build makes it.
if [ -n "${with_manifest_template:-}" ]; then
  template="$repo/data/io.pravellix.client.template.json"
  template_cc="$out/obj/manifest_template_gz.cc"
  if [ ! -f "$template_cc" ] || [ "$template" -nt "$template_cc" ]; then
    "$cxx" -std=c++20 -O1 "$repo/src/browser/embed_gzip/embed_gzip.cc" -lz -o "$out/obj/embed_gzip"
    "$out/obj/embed_gzip" "$template" "$template_cc" pravellix::browser kManifestTemplateGz
  fi
  sources+=("$template_cc")
fi
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "${src#"$repo"/}" | tr '/' '_').o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
    "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
"$cxx" -fsanitize=fuzzer,address,undefined -fno-sanitize=function "${objs[@]}" "${libs[@]}" -o "$out/${target}_fuzz"

[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0
"$out/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" "$out/work-corpus" "$repo/fuzz/$target/corpus"
