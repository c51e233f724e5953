/*
 * Turns the bytes of the control stream into control messages, and messages into log text.
 * ControlDecoder::Next refills one buffer through read_ and lets Feed work through it. Feed tries
 * ReadPlainControlMessage once, at the first byte of a value; if that declines, the same bytes go
 * to reader_, whose result ControlMessageFromJson converts. Bytes behind a finished value stay
 * between begin_ and end_ for the following call, so messages that arrive in one read come out one
 * by one. The buffer, the reader and the flags are shared by all steps, so one Next must finish
 * before another starts.
 */
#include "tunnel/control_message.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <charconv>
#include <limits>
#include <optional>

namespace pravellix::tunnel {

namespace json = boost::json;

std::string FormatWithNames(const ControlMessage& m) {
  // Written once per request at debug level (the client's default), so without the formatter.
  char digits[3][12];
  // Each view points into its row of digits, so digits must live until the text is built. The
  // longest int32, -2147483648, takes 11 characters and fits a row; to_chars writes no terminating
  // zero, so the length comes from the end it returns.
  std::string_view values[3];
  const int32_t fields[3] = {m.Action, m.Protocol, m.LocalPort};
  for (int i = 0; i < 3; ++i) {
    char* end = std::to_chars(digits[i], digits[i] + sizeof digits[i], fields[i]).ptr;
    values[i] = std::string_view(digits[i], static_cast<size_t>(end - digits[i]));
  }
  std::string text;
  // The fixed text is 30 characters: three one-digit values give 33 and fit, while the longest
  // values give 63 and make the string grow.
  text.reserve(48);
  text.append("{Action:").append(values[0]).append(" Protocol:").append(values[1]);
  text.append(" LocalPort:").append(values[2]).append("}");
  return text;
}

std::string FormatValues(const ControlMessage& m) {
  return fmt::format("&{{{} {} {}}}", m.Action, m.Protocol, m.LocalPort);
}

namespace {

// Folds A to Z only, whatever the locale; all other bytes must be equal as they stand.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Writes field only on success. 2147483648 is an int64 above hi and 1.0 is held as a double, so
// both get the error that quotes the number; a string or an object gets the one that names its
// kind.
Error StoreInt32(std::string_view key, const json::value& v, int32_t& field) {
  if (v.is_null()) return {};  // null leaves the field as it is
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (v.is_int64() && v.get_int64() >= lo && v.get_int64() <= hi) {
    field = static_cast<int32_t>(v.get_int64());
    return {};
  }
  if (v.is_number()) {
    return Error(
        fmt::format("cannot decode number {} into field \"{}\" of type int32", json::serialize(v), key));
  }
  return Error(fmt::format("cannot decode {} into field \"{}\" of type int32", KindName(v), key));
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// An integer of the plain form at `at`: an optional minus, then 0 or digits without a leading
// zero, within 32 bits. Moves `at` past it; nothing when the text holds anything else there.
std::optional<int32_t> ReadPlainInteger(std::string_view text, size_t& at) {
  bool negative = false;
  if (at < text.size() && text[at] == '-') negative = true, ++at;
  const size_t digits_begin = at;
  int64_t value = 0;
  // Stopping after 11 digits keeps value far inside int64, and the eleventh digit is enough for
  // the check below to see that the number is too long.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits_begin < 11) {
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  const size_t digits = at - digits_begin;
  // Declines 007 and -0 as well. The test for no digits comes first because digits_begin may be
  // the end of the text.
  if (digits == 0 || digits > 10 || (text[digits_begin] == '0' && (digits > 1 || negative))) {
    return std::nullopt;
  }
  // The sign goes on before the range check: 2147483648 is out of range, but -2147483648 is the
  // lowest int32.
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// A key without escapes or control bytes at `at` (just past its opening quote). Moves `at` past its
// closing quote; nothing when the text holds anything else.
std::optional<std::string_view> ReadPlainKey(std::string_view text, size_t& at) {
  const size_t key_begin = at;
  while (at < text.size() && text[at] != '"') {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == '\\') return std::nullopt;
    ++at;
  }
  if (at == text.size()) return std::nullopt;
  // The length uses the position of the closing quote, then at steps past it. The key is a view
  // into text, not a copy.
  return text.substr(key_begin, at++ - key_begin);
}

}  // namespace

// Collects the fields in m and copies them to out only at the closing brace, so a declined text
// leaves out untouched. For {"action":1} it returns 12 with the other two fields 0. The shortest
// message, {}, returns 2, so 0 cannot be mistaken for success.
size_t ReadPlainControlMessage(std::string_view text, ControlMessage& out) {
  size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && IsJsonSpace(text[at])) ++at;
  };
  auto next_is = [&](char c) { return at < text.size() && text[at] == c; };
  if (!next_is('{')) return 0;
  ++at;
  skip_space();
  ControlMessage m;
  bool seen[3] = {false, false, false};
  int32_t* targets[3] = {&m.Action, &m.Protocol, &m.LocalPort};
  if (next_is('}')) {
    out = m;
    return at + 1;
  }
  for (;;) {
    if (!next_is('"')) return 0;
    ++at;
    const std::optional<std::string_view> key = ReadPlainKey(text, at);
    if (!key) return 0;
    skip_space();
    if (!next_is(':')) return 0;
    ++at;
    skip_space();
    const std::optional<int32_t> value = ReadPlainInteger(text, at);
    if (!value) return 0;
    skip_space();
    // The text may end in the middle of a number, such as the 1 of 12, so a value counts only once
    // the byte behind it is seen.
    if (at == text.size()) return 0;
    const char after = text[at];
    if (after != ',' && after != '}') return 0;  // a fraction, an exponent or a syntax error
    for (int f = 0; f < 3; ++f) {
      if (!EqualFoldAscii(kControlMessageKeys[f], *key)) continue;
      if (seen[f]) return 0;  // a repeated field: its order rules are the general reader's
      seen[f] = true;
      *targets[f] = *value;
    }
    ++at;
    if (after == '}') {
      out = m;
      return at;
    }
    skip_space();
  }
}

// Goes through the members in their order, so of two spellings of one field the later place wins.
// With action 1, ACTION 2 and action 3, the reader keeps action in first place with 3, then ACTION
// sets the field to 2. The first value that does not fit ends the loop, and the message returned
// with the error may be partly filled.
std::pair<ControlMessage, Error> ControlMessageFromJson(const json::value& value) {
  ControlMessage m;
  if (value.is_null()) return {m, {}};
  if (!value.is_object()) {
    return {m, Error(fmt::format("cannot decode {} into a control message", KindName(value)))};
  }
  struct Field {
    std::string_view key;
    int32_t* target;
  };
  const Field fields[] = {{kControlMessageKeys[0], &m.Action},
                          {kControlMessageKeys[1], &m.Protocol},
                          {kControlMessageKeys[2], &m.LocalPort}};
  for (const auto& [key, v] : value.as_object()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) match = &f;
    }
    if (!match) {
      for (const auto& f : fields) {
        if (EqualFoldAscii(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (Error e = StoreInt32(match->key, v, *match->target)) return {m, e};
  }
  return {m, {}};
}

ControlDecoder::ControlDecoder(ReadFn read) : read_(std::move(read)), buffer_(4096) {}

// A false result without an error means the buffer is used up and the value needs more bytes.
// started_ and fed_ carry over to the next refill, so a value may span several reads.
bool ControlDecoder::Feed(Error& error) {
  while (begin_ < end_) {
    const char* data = buffer_.data() + begin_;
    const size_t available = end_ - begin_;
    if (!started_) {
      // Whitespace between values is skipped here so that it never counts as a started value.
      size_t skip = 0;
      while (skip < available &&
             (data[skip] == ' ' || data[skip] == '\t' || data[skip] == '\n' || data[skip] == '\r'))
        ++skip;
      begin_ += skip;
      if (skip == available) return false;
      started_ = true;
      // A declined attempt consumes nothing, and started_ is set already, so the loop goes on to
      // the general reader with the same first byte. A message cut off by the end of the buffer
      // takes that path too.
      if (size_t used = ReadPlainControlMessage(std::string_view(data + skip, available - skip), plain_)) {
        begin_ += used;
        plain_read_ = true;
        return true;
      }
      continue;
    }
    // The chunk never passes the limit, and done is tested before the limit below, so a value that
    // ends exactly on byte 65536 is still accepted.
    const size_t room = kMaxMessageBytes - fed_;
    const size_t chunk = std::min(available, room);
    const size_t used = reader_.Write(std::string_view(data, chunk), error);
    begin_ += used;
    fed_ += used;
    if (error) return false;
    if (reader_.done()) return true;
    if (fed_ >= kMaxMessageBytes) {
      error = Error(fmt::format("control message longer than {} bytes", kMaxMessageBytes));
      return false;
    }
  }
  return false;
}

// Clears the state of the last value but not begin_ and end_, which may still hold the start of
// the next message.
net::awaitable<std::pair<ControlMessage, Error>> ControlDecoder::Next() {
  reader_.Reset();
  fed_ = 0;
  started_ = false;
  plain_read_ = false;
  for (;;) {
    Error error;
    if (Feed(error)) {
      if (plain_read_) co_return std::pair{plain_, Error{}};
      co_return ControlMessageFromJson(reader_.Value());
    }
    if (error) co_return std::pair{ControlMessage{}, error};
    // A top-level number is only complete once something follows it; the end of the stream
    // completes it.
    begin_ = end_ = 0;
    auto [n, read_error] = co_await read_(net::buffer(buffer_));
    end_ = std::min(n, buffer_.size());
    // Bytes that come together with a read error are decoded first. The error is not kept, so it
    // is reported only if a later read returns it again.
    if (end_ > 0) continue;
    if (read_error) {
      if (IsEof(read_error)) {
        if (!started_) co_return std::pair{ControlMessage{}, EofError()};
        Error unreadable;
        if (reader_.Finish(unreadable)) {
          auto result = ControlMessageFromJson(reader_.Value());
          started_ = false;  // the next call sees the end at once
          co_return result;
        }
        // Finish gives a reason when a complete number could not be read. Without one the value
        // was simply cut short, as in {"action": or a lone minus.
        if (unreadable) co_return std::pair{ControlMessage{}, unreadable};
        co_return std::pair{ControlMessage{}, Error(ErrorKind::kUnexpectedEof, "unexpected EOF")};
      }
      co_return std::pair{ControlMessage{}, read_error};
    }
  }
}

}  // namespace pravellix::tunnel
