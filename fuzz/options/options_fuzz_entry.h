// Feeds arbitrary bytes to the command-line option scanner and the integer reader of -project.
// Shared by the libFuzzer target and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::cli {

// Splits the input at NUL bytes into arguments and scans them; reads every argument as an
// integer too. Aborts when an invariant breaks:
// - a scan gives either options or an error text ending in the usage text, never both;
// - the positional arguments are the tail of the arguments;
// - an integer read without error prints back (in decimal) to a text that reads to the same value,
//   and so does any 64-bit value written in decimal, hexadecimal, octal or binary.
// Always returns 0.
int OptionsFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::cli
