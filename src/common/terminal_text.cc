#include "common/terminal_text.h"

#include "common/utf8.h"

namespace pravellix {

namespace {

bool PlainAscii(unsigned char c) {
  return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n';
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    out.append("\\x").push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
}

// How many bytes at the start of `text` are the same escaped or not.
size_t PlainPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (PlainAscii(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) break;
    const Utf8Rune rune = DecodeUtf8(text.substr(i));
    if (!rune.valid || (rune.value >= 0x80 && rune.value <= 0x9f)) break;
    i += rune.length;
  }
  return i;
}

}  // namespace

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t plain = PlainPrefix(text);
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    // A control character: one byte, or a whole C1 control, or a byte that is not valid UTF-8.
    const Utf8Rune rune = DecodeUtf8(text);
    const size_t length = rune.valid ? rune.length : 1;
    AppendEscaped(out, text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace pravellix
