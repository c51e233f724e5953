#include "browser/message.h"

#include <functional>
#include <vector>

#include "browser/json_text.h"

namespace pravellix::browser {
namespace {

// A field of a record: its JSON name and how it takes a member's value (false: wrong type, the
// field keeps its value).
struct Field {
  std::string_view name;
  std::function<void(const JsonMember&)> take;
};

std::function<void(const JsonMember&)> StringField(std::string& target) {
  return [&target](const JsonMember& m) {
    if (m.kind == JsonMember::Kind::kString) target = m.value;
  };
}

void Decode(std::string_view text, const std::vector<Field>& fields) {
  JsonDocument doc = ReadJsonDocument(text);
  if (!doc.valid || !doc.is_object) return;
  for (const JsonMember& member : doc.members) {
    const Field* chosen = nullptr;
    for (const Field& f : fields) {
      if (member.key == f.name) {
        chosen = &f;
        break;
      }
    }
    if (!chosen) {
      for (const Field& f : fields) {
        if (KeyFoldsTo(member.key, f.name)) {
          chosen = &f;
          break;
        }
      }
    }
    if (chosen) chosen->take(member);
  }
}

}  // namespace

std::string dataToBytes(const Message& message) {
  std::string out;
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
  Decode(text, {{"Text", StringField(message.Text)},
                {"Action", StringField(message.Action)},
                {"Payload", StringField(message.Payload)}});
}

void DecodeTunnelAction(std::string_view text, TunnelAction& action) {
  Decode(text, {{"ApiKey", StringField(action.ApiKey)},
                {"Address", StringField(action.Address)},
                {"ProjectId", [&action](const JsonMember& m) {
                   if (m.kind != JsonMember::Kind::kNumber) return;
                   if (auto v = IntegerLiteral32(m.value)) action.ProjectId = *v;
                 }}});
}

std::string MaskedForLog(const TunnelAction& action) {
  std::string out = "{\"ApiKey\":";
  AppendJsonString(out, action.ApiKey.empty() ? "" : "****");
  out.append(",\"Address\":");
  AppendJsonString(out, action.Address);
  out.append(",\"ProjectId\":");
  out.append(std::to_string(action.ProjectId));
  out.push_back('}');
  return out;
}

}  // namespace pravellix::browser
