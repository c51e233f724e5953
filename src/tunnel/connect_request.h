// The HTTP exchange that turns a fresh TCP connection into a tunnel: the CONNECT request that
// carries the identifier, and the reading and checking of the server's answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/tunnel_protocol.h"
#include "mux/transport.h"

namespace pravellix::tunnel {

namespace net = boost::asio;

using tunnel_protocol::kConnectedStatus;
using tunnel_protocol::kControlPath;
using tunnel_protocol::kIdentifierHeader;
inline constexpr std::string_view kUserAgent = "Pravellix-Client/1.0";

// Header name with the first letter and every letter after a hyphen upper case, the rest lower.
std::string CanonicalHeaderKey(std::string_view name);

// A header value as it may go on the wire: CR and LF become spaces, and leading and trailing
// blanks and tabs are dropped, so a value can never start a new header line.
std::string SanitizeHeaderValue(std::string_view value);

// "http://" (or "https://" over TLS) + remote address + "/_controlPath/".
std::string ControlUrl(std::string_view remote_addr, bool tls = false);

// The request bytes: request line, Host, User-Agent, identifier header, empty line.
std::string BuildConnectRequest(std::string_view remote_addr, std::string_view identifier);

// A readable record of the request for the debug log.
std::string DescribeConnectRequest(std::string_view url, std::string_view remote_addr,
                                   std::string_view identifier);

struct ConnectResponse {
  Error error;                 // the attempt's error text, or empty when accepted
  std::string trailing_bytes;  // bytes read behind the accepted header
};

// Limits on what the server may send before the tunnel starts.
inline constexpr size_t kMaxResponseHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxRefusalBodyBytes = 1024 * 1024;

// Reads the answer to the CONNECT request and checks it. `url` names the request in errors. An
// answer (a refusal's body included) that takes longer than `limit` fails with "i/o timeout": a
// host that accepts and stays silent must not hold the client for ever.
net::awaitable<ConnectResponse> ReadConnectResponse(mux::Transport& connection, std::string_view url,
                                                    std::chrono::nanoseconds limit);

}  // namespace pravellix::tunnel
