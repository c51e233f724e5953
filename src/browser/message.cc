/*
 * Turns the message records into JSON and back. The encoder and the log form build their text
 * piece by piece, while the decoders hand a table of key names and field pointers to
 * DecodeJsonLenient.
 */
#include "browser/message.h"

#include <array>

#include "common/json_encode.h"
#include "common/json_lenient.h"

namespace pravellix::browser {

std::string dataToBytes(const Message& message) {
  std::string out;
  // The fixed keys, quotes and punctuation take 36 bytes, so 40 covers them; escapes can still
  // make the string grow.
  out.reserve(40 + message.Text.size() + message.Action.size() + message.Payload.size());
  out.append("{\"Text\":");
  AppendJsonString(out, message.Text);
  out.append(",\"Action\":");
  AppendJsonString(out, message.Action);
  out.append(",\"Payload\":");
  AppendJsonString(out, message.Payload);
  out.push_back('}');
  return out;
}

void DecodeMessage(std::string_view text, Message& message) {
  const std::array<JsonField, 3> fields = {
      {{"Text", &message.Text}, {"Action", &message.Action}, {"Payload", &message.Payload}}};
  DecodeJsonLenient(text, fields, JsonExtent::kWholeText);
}

void DecodeTunnelAction(std::string_view text, TunnelAction& action) {
  const std::array<JsonField, 3> fields = {
      {{"ApiKey", &action.ApiKey}, {"Address", &action.Address}, {"ProjectId", &action.ProjectId}}};
  DecodeJsonLenient(text, fields, JsonExtent::kWholeText);
}

std::string MaskedForLog(const TunnelAction& action) {
  std::string out = "{\"ApiKey\":";
  // The mask has the same length for every key, while an empty key stays empty, so the log shows
  // whether one was given.
  AppendJsonString(out, action.ApiKey.empty() ? "" : "****");
  out.append(",\"Address\":");
  AppendJsonString(out, action.Address);
  out.append(",\"ProjectId\":");
  out.append(std::to_string(action.ProjectId));
  out.push_back('}');
  return out;
}

}  // namespace pravellix::browser
