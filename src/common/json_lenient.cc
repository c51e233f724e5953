#include "common/json_lenient.h"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>
#include <vector>

#include "common/utf8.h"

namespace pravellix {
namespace {

namespace json = boost::json;

using StagedValue = std::variant<std::monostate, std::string, std::int32_t>;

// Receives the parser's events and stages the values of the top-level object's fields; nothing is
// written to the record before the whole value has parsed.
struct LenientHandler {
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  std::span<const JsonField> fields;
  std::vector<StagedValue> staged;
  int depth = 0;
  bool top_is_object = false;
  std::string key;
  std::string string_value;
  int current_field = -1;  // the field the current top-level key selects, -1 for none

  explicit LenientHandler(std::span<const JsonField> f) : fields(f), staged(f.size()) {}

  bool AtTopLevelValue() const { return depth == 1 && top_is_object; }

  int SelectField(std::string_view k) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == k) return static_cast<int>(i);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (JsonKeyFoldEquals(k, fields[i].key)) return static_cast<int>(i);
    }
    return -1;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth == 0) top_is_object = true;
    ++depth;
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(json::string_view s, size_t, boost::system::error_code&) {
    if (AtTopLevelValue()) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, boost::system::error_code&) {
    if (AtTopLevelValue()) {
      key.append(s.data(), s.size());
      current_field = SelectField(key);
      key.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view s, size_t, boost::system::error_code&) {
    if (AtTopLevelValue() && current_field >= 0) string_value.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, boost::system::error_code&) {
    if (AtTopLevelValue() && current_field >= 0) {
      string_value.append(s.data(), s.size());
      if (std::holds_alternative<std::string*>(fields[current_field].target)) {
        staged[current_field] = ValidUtf8(string_value);
      }
      string_value.clear();
    }
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    StageInteger(
        i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max(),
        static_cast<std::int32_t>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    StageInteger(u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                 static_cast<std::int32_t>(u));
    return true;
  }
  // Fractions, exponents and integers too large for 64 bits: no int32 field takes them.
  bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  void StageInteger(bool in_range, std::int32_t value) {
    if (!AtTopLevelValue() || current_field < 0 || !in_range) return;
    if (std::holds_alternative<std::int32_t*>(fields[current_field].target)) {
      staged[current_field] = value;
    }
  }
};

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Simple case folding onto ASCII lower case, for comparison with ASCII field keys: the Kelvin sign
// and the long s are the only non-ASCII characters whose folding class holds an ASCII letter.
char32_t FoldToAsciiLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return c;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at `text[i]` (which holds the backslash), or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// JSON text may escape half of a UTF-16 surrogate pair on its own (JavaScript writes lone
// surrogates that way). Such a text is still JSON and the half stands for U+FFFD, but the parser
// rejects it, so each unpaired surrogate escape is rewritten to \ufffd first. The rewrite keeps
// every length, so offsets into the result are offsets into `text`. Returns nullopt when nothing
// needs rewriting.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view text) {
  std::optional<std::string> rewritten;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = EscapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a short escape such as \" or \n: skip the escaped character
      continue;
    }
    if (unit >= 0xd800 && unit <= 0xdbff) {
      int next = EscapedUnit(text, i + 6);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i += 11;  // a proper pair: leave both
        continue;
      }
    }
    if (unit >= 0xd800 && unit <= 0xdfff) {
      if (!rewritten) rewritten.emplace(text);
      rewritten->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return rewritten;
}

}  // namespace

bool JsonKeyFoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    Utf8Rune rune = DecodeUtf8(key.substr(i));
    if (!rune.valid) return false;
    char32_t n = static_cast<unsigned char>(name[j]);
    if (FoldToAsciiLower(rune.value) != FoldToAsciiLower(n)) return false;
    i += rune.length;
    ++j;
  }
  return i == key.size() && j == name.size();
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    Utf8Rune rune = DecodeUtf8(text.substr(i));
    if (rune.valid) {
      out.append(text.data() + i, rune.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += rune.length;
  }
  return out;
}

JsonDecodeResult DecodeJsonLenient(std::string_view text, std::span<const JsonField> fields,
                                   JsonExtent extent) {
  json::parse_options options;
  // Invalid UTF-8 inside strings is not a syntax error here; such bytes become U+FFFD.
  options.allow_invalid_utf8 = true;
  // Deep nesting is legal JSON; the parser keeps its own stack, so allow far more than the default.
  options.max_depth = 10000;
  std::optional<std::string> rewritten = ReplaceLoneSurrogateEscapes(text);
  if (rewritten) text = *rewritten;
  json::basic_parser<LenientHandler> parser(options, fields);
  boost::system::error_code ec;
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done()) return {};
  if (extent == JsonExtent::kWholeText) {
    for (size_t i = n; i < text.size(); ++i) {
      if (!IsJsonSpace(text[i])) return {};
    }
    n = text.size();
  }
  LenientHandler& handler = parser.handler();
  for (size_t i = 0; i < fields.size(); ++i) {
    const StagedValue& value = handler.staged[i];
    if (const auto* s = std::get_if<std::string>(&value)) {
      *std::get<std::string*>(fields[i].target) = *s;
    } else if (const auto* v = std::get_if<std::int32_t>(&value)) {
      *std::get<std::int32_t*>(fields[i].target) = *v;
    }
  }
  return {true, n};
}

}  // namespace pravellix
