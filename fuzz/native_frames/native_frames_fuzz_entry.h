// Feeds arbitrary bytes to the native-messaging host's input side: the frame reader over the
// browser's byte stream and the decoder of each frame's message. No tunnel is started. Shared by
// the libFuzzer target and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::browser {

// Decodes the whole input as one message body, then reads it as a frame stream and decodes each
// frame's body as the host would (a "tunnel" message's payload too). Aborts when an invariant
// breaks:
// - the frames read, encoded again, are the start of the input (all of it when the input ended
//   between frames);
// - a decoded message, encoded again, decodes to the same message;
// - the log form of a tunnel action holds no control character and does not depend on the API
//   key's value.
// Always returns 0.
int NativeFramesFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::browser
