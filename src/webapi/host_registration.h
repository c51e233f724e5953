// The project's tunnel registration as the service's web API reports it, and its JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_lenient.h"

namespace pravellix::webapi {

struct HostRegistration {
  std::string Identifier;  // presented to the tunnel server
  std::string Subdomain;   // shown to the user once the tunnel client exists
  std::string Hostname;    // only carried back to the service in each update
  std::int32_t Port = 0;   // only carried back, like Hostname

  friend bool operator==(const HostRegistration&, const HostRegistration&) = default;
};

// {"identifier":..,"subdomain":..,"hostname":..,"port":..}: every key, in this order, no blanks,
// strings HTML-safe escaped.
std::string EncodeHostRegistration(const HostRegistration& registration);

// The body of an update: the JSON form followed by one line feed.
std::string HostRegistrationBody(const HostRegistration& registration);

// Reads the first JSON value of `body` into a fresh record (keys matched regardless of letter case,
// wrong types and unknown keys ignored; a body that is not JSON gives an empty record). Never
// fails. `decoded` (optional) receives how far the value reached.
HostRegistration DecodeHostRegistration(std::string_view body, JsonDecodeResult* decoded = nullptr);

}  // namespace pravellix::webapi
