// The request announcements that the tunnel server writes on the control stream, and the
// decoder that turns the stream's bytes into them.
#pragma once

#include "common/tunnel_protocol.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tunnel/control_value_reader.h"

namespace pravellix::tunnel {

namespace net = boost::asio;

// Protocol values of a control message.
using tunnel_protocol::kProtocolHTTP;
using tunnel_protocol::kProtocolTCP;
using tunnel_protocol::kProtocolWebSocket;

struct ControlMessage {
  int32_t Action = 0;     // "action": not examined; every message asks for one new stream
  int32_t Protocol = 0;   // "transportProtocol": 1 HTTP, 2 TCP, 3 WebSocket
  int32_t LocalPort = 0;  // "localPort": where TCP streams go on 127.0.0.1

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// "{Action:1 Protocol:1 LocalPort:0}", the record with its field names.
std::string FormatWithNames(const ControlMessage& message);
// "&{1 4 0}", the record's values only, as a reference.
std::string FormatValues(const ControlMessage& message);

// Reads a sequence of JSON values, one message each, with only whitespace between them. Keys match
// exactly or, failing that, regardless of ASCII case; unknown keys are ignored; a missing key or
// null leaves 0. A field's value that is anything but a JSON integer within the signed 32-bit
// range is an error, and so is a value that is not JSON. What ignored keys hold is only checked
// for syntax: strings with invalid UTF-8 and nesting of any depth within the size bound are fine.
class ControlDecoder {
 public:
  using ReadFn = std::function<net::awaitable<std::pair<size_t, Error>>(net::mutable_buffer)>;

  // One value may not exceed this many bytes (whitespace before it included).
  static constexpr size_t kMaxMessageBytes = 64 * 1024;

  explicit ControlDecoder(ReadFn read);

  // The next message; at the end of the stream the error "EOF" (or "unexpected EOF" inside a
  // value); a read error is returned as it is.
  net::awaitable<std::pair<ControlMessage, Error>> Next();

 private:
  // Feeds buffered bytes to the reader; true once a whole value is read.
  bool Feed(Error& error);

  ReadFn read_;
  ControlValueReader reader_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t fed_ = 0;        // bytes of the current value fed to the reader
  bool started_ = false;  // a non-whitespace byte of the current value was fed
  // The current value was read whole by the shortcut for the server's own form.
  bool plain_read_ = false;
  ControlMessage plain_;
};

// The shortcut for the form the tunnel server writes, `{"action":1,"transportProtocol":1,
// "localPort":0}`, read in one pass without the general reader: an object whose keys are plain
// strings (no escapes) and whose values are integers within 32 bits, each field given at most
// once, all of it at the start of `text`. Returns the bytes it used and the message in `out`, or 0
// when `text` holds anything else (or not all of it yet): the general reader (ControlValueReader,
// then ControlMessageFromJson) then takes the same bytes. Whatever this accepts, the general reader
// decodes alike, from the same bytes.
size_t ReadPlainControlMessage(std::string_view text, ControlMessage& out);

// Converts one parsed JSON value into a message, or says why it does not fit.
std::pair<ControlMessage, Error> ControlMessageFromJson(const boost::json::value& value);

}  // namespace pravellix::tunnel
