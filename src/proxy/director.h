// The director: where a request goes is decided by its own forwarding headers, and the outgoing
// request's head is described in the log before it is sent.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>
#include <utility>

#include "common/error.h"

namespace pravellix::proxy {

// The target named by "X-Forwarded-Host", "X-Forwarded-Port" and "X-Forwarded-Proto" (absent
// headers read as empty).
struct ProxyTarget {
  std::string scheme;       // "X-Forwarded-Proto"
  std::string host_header;  // "X-Forwarded-Host": also the outgoing "Host"
  std::string host_port;    // the host header when it has a ":", else host ":" port
};

ProxyTarget DirectTarget(const boost::beast::http::fields& incoming);

// The user agent the proxy's HTTP client would announce for a request that names none.
inline constexpr const char* kDefaultUserAgent = "pravellix-proxy/1.0";

// Checks that the target can be requested at all: a scheme of "http" or "https" and a host.
Error CheckTarget(const ProxyTarget& target);

// The head of the outgoing request as its client would write it: request line, "Host", the user
// agent (the default one when the request has none), the body framing, the other headers sorted
// by name, and "Accept-Encoding: gzip" when `asks_gzip`. Lines end in CR LF, an empty line ends
// the head. Secret header values are masked. Fails like CheckTarget, producing nothing.
std::pair<std::string, Error> FormatOutgoingHead(const boost::beast::http::request_header<>& outgoing,
                                                 const ProxyTarget& target, bool asks_gzip);

// The outgoing request record with every field named, for the log entry of a request that cannot
// be sent; secret header values are masked.
std::string FormatRequestRecord(const boost::beast::http::request_header<>& outgoing,
                                const ProxyTarget& target, const std::string& remote_address);

// Splits "host:port" ("[v6]:port" for IPv6 literals); an empty port is the scheme's default.
// Fails with a message naming the address when it has no port separator or a bad port.
struct DialAddress {
  std::string host;
  std::string port;
};
std::pair<DialAddress, Error> SplitHostPort(const std::string& host_port, const std::string& scheme);

}  // namespace pravellix::proxy
