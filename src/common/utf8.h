// Decoding of one UTF-8 sequence, strict as the encoders of the program need it: overlong forms,
// surrogates and values above U+10FFFF are invalid.
#pragma once

#include <string_view>

namespace pravellix {

struct Utf8Rune {
  char32_t value = 0;
  size_t length = 1;  // bytes consumed; 1 for an invalid byte
  bool valid = false;
};

// Decodes the sequence at the start of `bytes` (which must not be empty).
Utf8Rune DecodeUtf8(std::string_view bytes);

}  // namespace pravellix
