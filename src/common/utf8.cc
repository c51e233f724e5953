/*
 * Decodes one UTF-8 sequence: the lead byte gives the length, and each continuation byte adds six
 * bits. A failure returns the default Utf8Rune, whose length of 1 lets a caller step past the bad
 * byte and go on.
 */
#include "common/utf8.h"

namespace pravellix {

Utf8Rune DecodeUtf8(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  size_t length;
  char32_t value;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    length = 2, value = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3, value = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (bytes.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {};
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must
  // reach.
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {};
  return {value, length, true};
}

}  // namespace pravellix
