// The web API's HTTPS connections: TLS handshake, then keep-alive requests answered by ApiHandler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "server/api_handler.h"

namespace pravellix::server {

namespace net = boost::asio;

// Serves one accepted connection until the client closes it, an idle or slow client times out, or
// a request is malformed. Nothing a client sends can throw out of it.
// `remote` is the connection's peer, as accepted.
net::awaitable<void> ServeApiConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                                        net::ssl::context& tls, const ApiHandler& handler);

}  // namespace pravellix::server
