// Feeds arbitrary bytes to the control value reader and checks what it makes of them against the
// JSON library's parser. Shared by the libFuzzer target and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::tunnel {

// The first byte chooses the size of the pieces (1 to 256 bytes) the rest is written in. Aborts
// when the reader's result depends on how its input was cut, when it refuses a value the JSON
// library reads or reads one the library refuses (beyond the differences the reader states: any
// escaped code unit, lone surrogates included, and numbers it drops unread), or when the members
// it keeps differ from the parsed document's. Always returns 0.
int ControlValueFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::tunnel
