// libFuzzer target: arbitrary bytes as one JSON value of the control stream, read by the control
// value reader. Build and run it with scripts/fuzz.sh control_value [seconds].
#include <cstddef>
#include <cstdint>

#include "control_value_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::tunnel::ControlValueFuzzOneInput(data, size);
}
