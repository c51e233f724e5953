// Feeds arbitrary bytes to the decoders of the service web API's answers. Shared by the libFuzzer
// target and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::webapi {

// Decodes the input as a registration answer and with the lenient decoder in both extents, and
// checks what must hold for any input (aborting when it does not):
// - the decoder never reads past the text;
// - a decoded registration, encoded again, decodes to the same record and the whole encoding is
//   one value;
// - replacing invalid UTF-8 leaves nothing more to replace.
// Always returns 0.
int ApiAnswerFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::webapi
