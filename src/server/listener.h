// Listening sockets: binding "host:port" addresses and the accept loop every entry point shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/host_port.h"
#include "server/connection_limits.h"

namespace pravellix::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Resolves a numeric or loopback "host:port" and binds a listening socket to it (port 0: any
// free port).
std::pair<tcp::acceptor, Error> BindListener(net::any_io_executor executor, const std::string& address);

// Accepts until the acceptor is closed; each connection that `gate` admits gets TCP_NODELAY and a
// coroutine of its own, started with `serve` and given the connection's peer, and holds its place
// at the gate until that coroutine ends. A connection beyond the gate's caps is closed at once,
// unread. A failing accept (out of descriptors or memory, for a moment) pauses the loop briefly
// instead of letting it spin. Refusals and failures are logged, with `name` ("public", ...) in
// front, at most once a second each, with the count of those held back.
using ConnectionHandler = std::function<net::awaitable<void>(tcp::socket, const tcp::endpoint& peer)>;
net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string name, ConnectionGate gate,
                                ConnectionHandler serve);

}  // namespace pravellix::server
