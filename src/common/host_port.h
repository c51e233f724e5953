// "host:port" texts: splitting one into its parts and writing one, with an IPv6 literal in
// brackets. Each caller checks the parts by its own rules (a required port, a default port, a
// numeric address) and words its own errors.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace pravellix {

enum class HostPortSplit {
  kOk,
  kMissingBracket,  // "[::1:80": no closing bracket
  kMissingPort,     // no ":" before the port
  kTooManyColons,   // more than one ":" outside brackets
};

// Splits "host:port" or "[host]:port" into its parts; the port may be empty ("host:").
HostPortSplit SplitHostPort(std::string_view text, std::string& host, std::string& port);

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, unsigned port);

// An endpoint as "address:port", in the same form.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace pravellix
