// TLS to the tunnel server, started on a freshly dialled TCP connection: TLS 1.2 or newer, the
// host name sent as server name indication, and the server's certificate checked against the
// trusted roots (the system's, or those SSL_CERT_FILE / SSL_CERT_DIR name) and against the host
// name (an IP literal against the certificate's IP addresses). Verification cannot be switched off:
// whoever answers in the server's place could otherwise make the client open connections to any
// local port.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "mux/transport.h"

namespace pravellix::tunnel {

namespace net = boost::asio;

// Runs the client handshake on `socket` for `server_address` ("host:port", the host being what
// the certificate must name) within `limit`. `remote` (the resolved peer, "ip:port") names the
// server in the error: "tls handshake with 127.0.0.1:443 failed: certificate verify failed
// (self-signed certificate)". A cancellation of the caller's task ends the handshake like the
// limit does.
net::awaitable<std::pair<std::optional<mux::Transport>, Error>> StartTls(net::ip::tcp::socket socket,
                                                                          std::string_view server_address,
                                                                          std::string_view remote,
                                                                          std::chrono::nanoseconds limit);

}  // namespace pravellix::tunnel
