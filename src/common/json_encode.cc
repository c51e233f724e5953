/*
 * Writes JSON string literals by alternating between bulk copies of plain ASCII runs and single
 * steps for the byte or rune that stopped the run.
 */
#include "common/json_encode.h"

#include "common/utf8.h"

namespace pravellix {
namespace {

// True for the ASCII bytes that are copied unchanged.
constexpr bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// `text` must not point into `out`, whose buffer may move when it grows.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy runs of plain bytes in one go; most texts are nothing else.
    size_t run = i;
    while (run < text.size() && IsPlainAscii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      // The run may have reached the end, and the read below needs a byte at `i`.
      if (i == text.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control bytes and < > &
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
      }
      ++i;
      continue;
    }
    Utf8Rune rune = DecodeUtf8(text.substr(i));
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028) {
      // JSON allows this character raw, but older JavaScript engines take it as a line end inside
      // a string literal.
      out += "\\u2028";
    } else if (rune.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.data() + i, rune.length);
    }
    i += rune.length;
  }
  out.push_back('"');
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

}  // namespace pravellix
