// libFuzzer target: arbitrary bytes on a multiplexer session's connection. Build and run it with
// scripts/fuzz.sh mux [seconds].
#include <cstddef>
#include <cstdint>

#include "session_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::mux::MuxFuzzOneInput(data, size);
}
