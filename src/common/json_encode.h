// JSON string literals with HTML-safe escaping, shared by every JSON writer of the program (service
// request bodies, native messages). The escaping keeps texts safe to embed in HTML and script.
#pragma once

#include <string>
#include <string_view>

namespace pravellix {

// Appends `text` to `out` as a JSON string literal, quotes included. Escapes: " and \ with a
// backslash; line feed, carriage return and tab as \n \r \t; other bytes below 0x20 as \u00xx
// (lower-case hex); <, > and & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; each
// byte that is not part of valid UTF-8 as \ufffd. Everything else (0x7F, valid non-ASCII) as is.
void AppendJsonString(std::string& out, std::string_view text);

// The same, as a new string.
std::string JsonString(std::string_view text);

}  // namespace pravellix
