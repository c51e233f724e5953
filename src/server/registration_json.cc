/*
 * Converts a registration to JSON text and back. Writing emits all four fields in a fixed order;
 * reading is lenient, so a result only proves that the body was a JSON object, and fields without
 * a usable value keep their defaults.
 */
#include "server/registration_json.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <climits>

namespace pravellix::server {
namespace json = boost::json;

std::string RegistrationJson(const Registration& r) {
  json::object obj;  // keeps insertion order
  obj["identifier"] = r.identifier;
  obj["subdomain"] = r.subdomain;
  obj["hostname"] = r.hostname;
  obj["port"] = r.port;
  return json::serialize(obj);
}

std::optional<Registration> ParseRegistration(const std::string& body) {
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 16;
  // With ec passed in, malformed text or nesting deeper than 16 ends as nullopt instead of an
  // exception.
  json::value value = json::parse(body, ec, {}, options);
  if (ec || !value.is_object()) return std::nullopt;
  Registration r;
  // Of keys that differ only in case, the later one with a usable value wins.
  for (const auto& [raw_key, field] : value.get_object()) {
    std::string key(raw_key);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const json::string* text = field.if_string();
    if (key == "identifier" && text) r.identifier = std::string(*text);
    if (key == "subdomain" && text) r.subdomain = std::string(*text);
    if (key == "hostname" && text) r.hostname = std::string(*text);
    if (key == "port") {
      const auto* number = field.if_int64();
      // The range is tested before narrowing: 4294967376 would otherwise typically wrap to 80,
      // whereas here port stays 0.
      if (number && *number >= INT_MIN && *number <= INT_MAX) r.port = static_cast<int>(*number);
    }
  }
  return r;
}

}  // namespace pravellix::server
