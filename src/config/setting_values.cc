#include "config/setting_values.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <string>

#include "common/go_quote.h"
#include "common/host_port.h"
#include "inspect/inspect_address.h"
#include "webapi/settings.h"

namespace pravellix::config {
namespace {

constexpr std::string_view kLocalForm = "want host:port, such as 127.0.0.1:3000";
constexpr std::string_view kApiHostForm = "want host or host:port, such as api.example.com:443";
constexpr std::string_view kTunnelHostForm =
    "want host, host:port, tls://host or tls://host:port, such as tls://tunnel.example.com";

// A host name (letters, digits, '-', '_', '.'), an IPv4 address, or an IPv6 address (the text
// between brackets): nothing that would change what a URL or a dial address means.
bool IsHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string_view::npos) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  for (char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

bool IsPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value >= 1 &&
         value <= 65535;
}

// "host:port" (or "[v6]:port") with both parts good.
bool IsHostAndPort(std::string_view text) {
  std::string host, port;
  return SplitHostPort(text, host, port) == HostPortSplit::kOk && IsHost(host) && IsPort(port);
}

}  // namespace

Error CheckLocalAddress(std::string_view text) {
  return IsHostAndPort(text) ? Error{} : Error(std::string(kLocalForm));
}

Error CheckApiHost(std::string_view text) {
  // The host goes into the web API's URL as it is: a bare IPv6 literal would not read as a host.
  const bool host_only = text.find(':') == std::string_view::npos && IsHost(text);
  const bool bracketed_only = text.size() > 2 && text.front() == '[' && text.back() == ']' &&
                              text.find(':') != std::string_view::npos &&
                              IsHost(text.substr(1, text.size() - 2));
  if (host_only || bracketed_only || IsHostAndPort(text)) return Error{};
  return Error(std::string(kApiHostForm));
}

Error CheckTunnelHost(std::string_view text) {
  // What the tunnel client would dial: the setting with its default port.
  const std::string address = webapi::ParseTunnelServer(std::string(text)).address;
  return IsHostAndPort(address) ? Error{} : Error(std::string(kTunnelHostForm));
}

Error CheckInspectAddress(std::string_view text) {
  auto [endpoint, error] = inspect::ParseInspectAddress(text);
  if (!error) return Error{};
  // The reader's reason, without its "PRAVELLIX_INSPECT=value: " (the file names its own key).
  const std::string prefix = std::string(inspect::kInspectVariable) + "=" + GoQuote(text) + ": ";
  std::string why = error.Text();
  if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
  return Error(std::move(why));
}

}  // namespace pravellix::config
