// The JSON the native-messaging bridge speaks: a string writer with the escapes the extension's
// side expects, and a lenient reader that gives the members of a top-level object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pravellix::browser {

// Appends `text` as a JSON string: quotes and backslashes escaped; \n \r \t; other bytes below
// 0x20 as \u00xx; <, > and & as \u003c, \u003e, \u0026 (safe to embed in HTML); U+2028 and U+2029
// escaped; every byte that is not part of valid UTF-8 as \ufffd. Everything else (0x7f and
// non-ASCII included) is copied as it is.
void AppendJsonString(std::string& out, std::string_view text);

// One member of a JSON object, with its value reduced to what the message records can take.
struct JsonMember {
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };
  std::string key;  // decoded
  Kind kind = Kind::kNull;
  std::string value;  // the decoded text of a string, the literal of a number; empty otherwise
};

// The outcome of reading a text as exactly one JSON value (white space around it allowed).
struct JsonDocument {
  bool valid = false;      // false: empty text, a syntax error or bytes after the value
  bool is_object = false;  // the top-level value is an object
  std::vector<JsonMember> members;  // the top-level object's members, in text order
};

// Reads `text`. Strings are decoded (escapes resolved, surrogate pairs joined, lone surrogates and
// invalid UTF-8 bytes replaced by U+FFFD); nested objects and arrays are checked but not kept.
// Nesting deeper than 10000 levels is a syntax error.
JsonDocument ReadJsonDocument(std::string_view text);

// Whether `key` names `field` when exact names fail: equal except for letter case (ASCII letters,
// plus the Kelvin sign for k and the long s for s, which fold to those letters).
bool KeyFoldsTo(std::string_view key, std::string_view field);

// Reads a number literal as a signed 32-bit integer: only plain integers ("-12"), no fraction or
// exponent, within range.
std::optional<int32_t> IntegerLiteral32(std::string_view literal);

}  // namespace pravellix::browser
