// libFuzzer target: arbitrary command lines (arguments separated by NUL bytes). Build and run it
// with scripts/fuzz.sh options [seconds].
#include <cstddef>
#include <cstdint>

#include "options_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::cli::OptionsFuzzOneInput(data, size);
}
