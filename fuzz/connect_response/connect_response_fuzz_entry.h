// Feeds arbitrary bytes to the tunnel client as the tunnel server's answer to its CONNECT request.
// Shared by the libFuzzer target and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::tunnel {

// The first byte's low bit chooses how the server ends after sending the rest of the input as its
// answer: set, it closes the connection; clear, it only shuts down its sending side. Either way
// the reader must come to an end with an error or an accepted tunnel. Always returns 0.
int ConnectResponseFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::tunnel
