/*
 * Decides whether a Host header names this machine's loopback. The optional port is checked for
 * shape and cut off, then the name must be "localhost" or a loopback address literal; whatever
 * cannot be read is refused.
 */
#include "inspect/host_check.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace pravellix::inspect {

namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && AllDigits(rest.substr(1)))) return false;
    // For "[::1]:8080" the bracket closes at 4, which leaves the three characters "::1".
    name = name.substr(1, close - 1);
  } else {
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
      // An IPv6 address without brackets ends here, since what follows its first colon is not a
      // plain number.
      if (!AllDigits(name.substr(colon + 1))) return false;
      name = name.substr(0, colon);
    }
  }
  if (name.empty()) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost" || lower == "localhost.") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(lower, ec);
  if (ec) return false;
  // Only the plain forms: make_address also reads "127.1" or a scoped IPv6 address.
  if (address.to_string() != lower) return false;
  return address.is_loopback();
}

}  // namespace pravellix::inspect
