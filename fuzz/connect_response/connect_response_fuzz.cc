// libFuzzer target: arbitrary bytes as the tunnel server's answer to the CONNECT request. Build and
// run it with scripts/fuzz.sh connect_response [seconds].
#include <cstddef>
#include <cstdint>

#include "connect_response_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return pravellix::tunnel::ConnectResponseFuzzOneInput(data, size);
}
