// Feeds arbitrary bytes to the tunnel client's control-stream decoder. Shared by the libFuzzer
// target and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::tunnel {

// The first byte chooses the size of the reads the decoder gets (1 to 256 bytes, so values arrive
// split at every kind of place); the rest is the stream. Decodes until the first error, which
// must come at the latest when the stream ends. Always returns 0.
int ControlFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::tunnel
