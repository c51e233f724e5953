// Listening sockets: binding "host:port" addresses and the accept loop every entry point shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/host_port.h"

namespace pravellix::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Resolves a numeric or loopback "host:port" and binds a listening socket to it (port 0: any
// free port).
std::pair<tcp::acceptor, Error> BindListener(net::any_io_executor executor, const std::string& address);

// Accepts until the acceptor is closed; each connection gets TCP_NODELAY and a coroutine of its
// own, started with `serve` and given the connection's peer.
using ConnectionHandler = std::function<net::awaitable<void>(tcp::socket, const tcp::endpoint& peer)>;
net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, ConnectionHandler serve);

}  // namespace pravellix::server
