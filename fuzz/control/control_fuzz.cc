// libFuzzer target: arbitrary bytes on the tunnel client's control stream. Build and run it with
// scripts/fuzz.sh control [seconds].
#include <cstddef>
#include <cstdint>

#include "control_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::tunnel::ControlFuzzOneInput(data, size);
}
