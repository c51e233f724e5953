// Feeds arbitrary bytes to a multiplexer session's receive path. Shared by the libFuzzer target
// and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::mux {

// The first byte chooses how the rest arrives: bit 0 set hands the first half over as the
// session's initial bytes, the rest comes from the peer socket. Always returns 0.
int MuxFuzzOneInput(const uint8_t* data, size_t size);

// The same, reporting whether the session ended by itself once the peer's bytes ran out (it
// must: the peer ends its side of the connection) rather than by the safety limit.
bool MuxFuzzRun(const uint8_t* data, size_t size);

}  // namespace pravellix::mux
