// libFuzzer target: arbitrary bytes on the native-messaging host's standard input. Build and run
// it with scripts/fuzz.sh native_frames [seconds].
#include <cstddef>
#include <cstdint>

#include "native_frames_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::browser::NativeFramesFuzzOneInput(data, size);
}
