/*
 * Converts a registration to and from JSON. Encoding writes the keys by hand, which fixes their
 * order, while decoding binds each key to a member.
 */
#include "webapi/host_registration.h"

#include <array>

#include "common/json_encode.h"

namespace pravellix::webapi {

std::string EncodeHostRegistration(const HostRegistration& registration) {
  std::string out;
  // Fixed text and quotes take 54 bytes, leaving 10 for the port; escapes may still make the
  // string grow.
  out.reserve(64 + registration.Identifier.size() + registration.Subdomain.size() +
              registration.Hostname.size());
  out += "{\"identifier\":";
  AppendJsonString(out, registration.Identifier);
  out += ",\"subdomain\":";
  AppendJsonString(out, registration.Subdomain);
  out += ",\"hostname\":";
  AppendJsonString(out, registration.Hostname);
  out += ",\"port\":";
  out += std::to_string(registration.Port);
  out += '}';
  return out;
}

std::string HostRegistrationBody(const HostRegistration& registration) {
  return EncodeHostRegistration(registration) + "\n";
}

HostRegistration DecodeHostRegistration(std::string_view body, JsonDecodeResult* decoded) {
  HostRegistration registration;
  // These pointers refer to the local record, so a key absent from the body leaves its default,
  // such as port 0.
  const std::array<JsonField, 4> fields{{
      {"identifier", &registration.Identifier},
      {"subdomain", &registration.Subdomain},
      {"hostname", &registration.Hostname},
      {"port", &registration.Port},
  }};
  JsonDecodeResult result = DecodeJsonLenient(body, fields, JsonExtent::kFirstValue);
  if (decoded) *decoded = result;
  return registration;
}

}  // namespace pravellix::webapi
