// Writing a text as a TOML value.
#pragma once

#include <string>
#include <string_view>

namespace pravellix::config {

// `text` (UTF-8) as a TOML basic string: in double quotes, with the quote, the backslash and every
// control character escaped.
std::string TomlBasicString(std::string_view text);

}  // namespace pravellix::config
