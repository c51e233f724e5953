/*
 * Builds the quoted text in one pass, decoding a rune at a time and choosing between a copy, a
 * backslash escape and a numeric escape. The printable test is a fixed list of ranges, and
 * whatever it rejects goes to the escape writer.
 */
#include "common/go_quote.h"

#include <cstdint>
#include <fmt/format.h>

#include "common/utf8.h"

namespace pravellix {
namespace {

// Characters outside ASCII that are not printable: C1 controls, format characters and every
// space other than the ASCII blank.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  switch (r) {
    case 0xad:
    case 0x1680:
    case 0x180e:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff:
    case 0xfffe:
    case 0xffff:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x202a && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // No upper bound is needed, as this takes everything from plane 15 to the end of Unicode.
  if (r >= 0xf0000) return false;  // supplementary private use
  return true;
}

void AppendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7f) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    Utf8Rune rune = DecodeUtf8(text.substr(i));
    // Only one byte is consumed, so decoding starts afresh at the next one and a valid character
    // after a stray byte survives.
    if (!rune.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    // Tested before printability, because both characters are printable and would otherwise be
    // copied bare, ending or corrupting the quoted text.
    if (rune.value == '"' || rune.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune.value));
    } else if (IsPrintableRune(rune.value)) {
      out.append(text.substr(i, rune.length));
    } else {
      AppendEscapedRune(out, rune.value);
    }
    i += rune.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace pravellix
