// The JSON form of a project's tunnel registration, as the web API answers it:
// {"identifier":..,"subdomain":..,"hostname":..,"port":..} in that key order.
#pragma once

#include <optional>
#include <string>

namespace pravellix::server {

struct Registration {
  std::string identifier;
  std::string subdomain;
  std::string hostname;
  int port = 0;
};

std::string RegistrationJson(const Registration& registration);

// Reads a registration body as clients send it: one JSON object, keys matched without regard to
// case, other keys ignored, a value of the wrong type leaving its field empty. Anything that is
// not a JSON object gives nullopt.
std::optional<Registration> ParseRegistration(const std::string& body);

}  // namespace pravellix::server
