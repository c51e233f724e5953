// libFuzzer target: arbitrary bytes as an answer of the service web API. Build and run it with
// scripts/fuzz.sh api_answer [seconds].
#include <cstddef>
#include <cstdint>

#include "api_answer_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::webapi::ApiAnswerFuzzOneInput(data, size);
}
