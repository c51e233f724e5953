// libFuzzer target: arbitrary bytes at the start of the control stream, read by both of its
// readers, which must agree. Build and run it with scripts/fuzz.sh control_readers [seconds].
#include <cstddef>
#include <cstdint>

#include "control_readers_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::tunnel::ControlReadersFuzzOneInput(data, size);
}
