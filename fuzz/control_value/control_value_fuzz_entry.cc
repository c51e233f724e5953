#include "control_value_fuzz_entry.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/tunnel_protocol.h"
#include "tunnel/control_value_reader.h"

namespace pravellix::tunnel {
namespace {

namespace json = boost::json;

// What the reader made of an input.
struct Outcome {
  size_t used = 0;
  bool done = false;
  std::string error;
  std::string value;  // serialized, when done

  bool operator==(const Outcome&) const = default;
};

Outcome Read(std::string_view text, size_t piece) {
  ControlValueReader reader;
  Error error;
  Outcome out;
  while (out.used < text.size()) {
    const size_t n = std::min(piece, text.size() - out.used);
    const size_t used = reader.Write(text.substr(out.used, n), error);
    out.used += used;
    if (reader.done() || error || used < n) break;
  }
  if (!reader.done() && !error) reader.Finish(error);
  out.done = reader.done();
  out.error = error ? error.Text() : "";
  if (out.done) out.value = json::serialize(reader.Value());
  return out;
}

[[noreturn]] void ValueReaderBroken(const char* what) {
  std::fprintf(stderr, "control value reader: %s\n", what);
  std::abort();
}

bool SelectsField(std::string_view key) {
  for (std::string_view field : kControlMessageKeys) {
    if (field.size() == key.size() &&
        std::equal(key.begin(), key.end(), field.begin(), [](char a, char b) {
          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        })) {
      return true;
    }
  }
  return false;
}

// An empty value of the kind of `v`; numbers and null as they are.
json::value Kept(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return json::value(false);
    case json::kind::string:
      return json::value(json::string());
    case json::kind::array:
      return json::value(json::array());
    case json::kind::object:
      return json::value(json::object());
    default:
      return v;
  }
}

// What the reader's Value() holds for the parsed document `v`.
std::string Expected(const json::value& v) {
  if (!v.is_object()) return json::serialize(v.is_number() ? json::value(0) : Kept(v));
  json::object members;
  for (const auto& member : v.get_object()) {
    if (SelectsField(member.key())) members.insert_or_assign(member.key(), Kept(member.value()));
  }
  return json::serialize(members);
}

// "\u" followed by a surrogate's first digits, which the library refuses alone and the reader
// takes (a pair is read alike by both; telling them apart is not worth it here).
bool MayHoldSurrogateEscape(std::string_view text) {
  for (size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

json::value Parse(std::string_view text, boost::system::error_code& ec) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // as the reader: any bytes from 0x20 up in strings
  options.max_depth = ControlValueReader::kMaxDepth;
  return json::parse(text, ec, {}, options);
}

}  // namespace

int ControlValueFuzzOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = Read(text, text.size() + 1);
  if (Read(text, piece) != whole) ValueReaderBroken("the result depends on how the input was cut");
  // Deeper than the reader's limit the two would refuse for different reasons.
  if (text.size() >= ControlValueReader::kMaxDepth) return 0;

  // A document the library reads is one value the reader reads whole, with the same members.
  boost::system::error_code ec;
  json::value document = Parse(text, ec);
  if (!ec) {
    if (!whole.done) ValueReaderBroken("a valid document was refused");
    if (text.substr(whole.used).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      ValueReaderBroken("the value ended early");
    }
    if (whole.value != Expected(document)) ValueReaderBroken("the members differ from the document's");
  }
  // What the reader takes as a value the library reads too, but for numbers the reader drops
  // unread (too large an exponent) and lone surrogates.
  if (whole.done) {
    const std::string_view taken = text.substr(0, whole.used);
    json::value value = Parse(taken, ec);
    if (ec) {
      if (ec == json::error::exponent_overflow || MayHoldSurrogateEscape(taken)) return 0;
      ValueReaderBroken("a value the JSON library refuses was taken");
    }
    if (whole.value != Expected(value)) ValueReaderBroken("the members differ from the value's");
  }
  return 0;
}

}  // namespace pravellix::tunnel
