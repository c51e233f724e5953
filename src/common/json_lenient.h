// Lenient decoding of a JSON object into a record's fields, shared by the readers of the web API's
// answers and of the native host's messages (the control stream has a reader of its own,
// tunnel/control_message.h). It never reports a problem: what it cannot use it leaves alone.
//
// - The text must hold one JSON value (see JsonExtent for what may follow it); a text that does not
//   parse sets no field at all.
// - A top-level value that is not an object sets no field.
// - A key selects the field whose key is the same; when none is, a field key that differs only in
//   letter case (Unicode simple folding; field keys are ASCII, so only ASCII letters, the Kelvin
//   sign and the long s fold onto them) is taken. Keys that select no field are skipped.
// - Keys are applied in document order, so a later duplicate wins.
// - A string field takes a JSON string (escapes decoded, each invalid UTF-8 byte becomes U+FFFD);
//   an escaped half of a surrogate pair that stands alone reads as U+FFFD (the text is still JSON);
//   an int32 field takes a number written as a plain integer that fits in 32 bits. Any other value,
//   null included, leaves that field as it was while the other fields are still taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace pravellix {

struct JsonField {
  std::string_view key;
  std::variant<std::string*, std::int32_t*> target;
};

enum class JsonExtent {
  kWholeText,   // the value may only have white space around it
  kFirstValue,  // the first value of the text is read; anything after it is left unread
};

struct JsonDecodeResult {
  bool parsed = false;  // false: the text was not usable JSON and no field was touched
  size_t consumed = 0;  // bytes read, up to the end of the value (and white space after it)
};

JsonDecodeResult DecodeJsonLenient(std::string_view text, std::span<const JsonField> fields,
                                   JsonExtent extent);

// True when `key` equals `name` or differs from it only in letter case, as object keys are matched
// to fields. `name` must be ASCII.
bool JsonKeyFoldEquals(std::string_view key, std::string_view name);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace pravellix
