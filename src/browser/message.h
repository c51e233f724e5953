// The records the native-messaging host exchanges with the browser extension, their JSON encoding
// and their lenient decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pravellix::browser {

// One message in either direction. The JSON keys are the field names.
struct Message {
  std::string Text;     // free text; the host's answers go here
  std::string Action;   // "Hi", "tunnel" or anything else (echoed)
  std::string Payload;  // for "tunnel": a TunnelAction as JSON text
  friend bool operator==(const Message&, const Message&) = default;
};

// The payload of a "tunnel" message.
struct TunnelAction {
  std::string ApiKey;
  std::string Address;  // host:port of the local service; empty: start a forwarding proxy
  int32_t ProjectId = 0;
  friend bool operator==(const TunnelAction&, const TunnelAction&) = default;
};

// {"Text":...,"Action":...,"Payload":...}: every key present, in this order, no white space.
std::string dataToBytes(const Message& message);

// Lenient decoding: a text that is not exactly one JSON value, or whose value is not an object,
// sets nothing. Keys match field names exactly, else ignoring letter case; unknown keys are
// skipped; a later duplicate wins; a value of the wrong type (or null) leaves its field as it was
// while the other fields are still taken. Failures are not reported: the caller acts on what was
// decoded.
void DecodeMessage(std::string_view text, Message& message);
void DecodeTunnelAction(std::string_view text, TunnelAction& action);

// The action in JSON with the API key masked, for the log: nothing secret and nothing that could
// break the log line reaches standard error.
std::string MaskedForLog(const TunnelAction& action);

}  // namespace pravellix::browser
