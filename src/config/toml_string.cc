#include "config/toml_string.h"

#include <fmt/format.h>

namespace pravellix::config {

std::string TomlBasicString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because UTF-8 bytes from 0x80 up could be negative as char and pass for control
    // characters below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{:04X}", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace pravellix::config
