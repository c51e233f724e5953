#include "tunnel/control_message.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <limits>

namespace pravellix::tunnel {

namespace json = boost::json;

std::string FormatWithNames(const ControlMessage& m) {
  return fmt::format("{{Action:{} Protocol:{} LocalPort:{}}}", m.Action, m.Protocol, m.LocalPort);
}

std::string FormatValues(const ControlMessage& m) {
  return fmt::format("&{{{} {} {}}}", m.Action, m.Protocol, m.LocalPort);
}

namespace {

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

}  // namespace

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
      continue;
    }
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

net::awaitable<std::pair<ControlMessage, Error>> ControlDecoder::Next() {
  reader_.Reset();
  fed_ = 0;
  started_ = false;
  for (;;) {
    Error error;
    if (Feed(error)) co_return ControlMessageFromJson(reader_.Value());
    if (error) co_return std::pair{ControlMessage{}, error};
    // A top-level number is only complete once something follows it; the end of the stream
    // completes it.
    begin_ = end_ = 0;
    auto [n, read_error] = co_await read_(net::buffer(buffer_));
    end_ = std::min(n, buffer_.size());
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
        if (unreadable) co_return std::pair{ControlMessage{}, unreadable};
        co_return std::pair{ControlMessage{}, Error(ErrorKind::kUnexpectedEof, "unexpected EOF")};
      }
      co_return std::pair{ControlMessage{}, read_error};
    }
  }
}

}  // namespace pravellix::tunnel
