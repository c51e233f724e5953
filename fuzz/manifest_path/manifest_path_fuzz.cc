// libFuzzer target: arbitrary program paths rendered into the native-messaging host manifest.
// Build and run it with scripts/fuzz.sh manifest_path [seconds].
#include <cstddef>
#include <cstdint>

#include "manifest_path_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::browser::ManifestPathFuzzOneInput(data, size);
}
