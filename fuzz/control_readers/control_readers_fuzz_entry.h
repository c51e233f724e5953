// Feeds the same bytes to the control stream's two readers, the shortcut for the server's own form
// and the general reader, and checks that they decode them alike. Shared by the libFuzzer target
// and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::tunnel {

// Aborts when the shortcut takes a message that the general reader reads from a different number
// of bytes, refuses, or decodes into other fields. Inputs the shortcut leaves to the general
// reader are not compared. Always returns 0.
int ControlReadersFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::tunnel
