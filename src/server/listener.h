// The service's listeners: binding the "host:port" addresses its options name, and the accept
// policy every entry point shares (its connection caps, and its lines for refusals and failed
// accepts).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <utility>

#include "common/error.h"
#include "common/host_port.h"
#include "io/listener.h"
#include "server/connection_limits.h"

namespace pravellix::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Resolves a numeric or loopback "host:port" and binds a listening socket to it (port 0: any
// free port).
std::pair<tcp::acceptor, Error> BindListener(net::any_io_executor executor, const std::string& address);

// Admits the connections that `gate` has room for, each holding its place there until its
// coroutine ends; a connection beyond the gate's caps is closed at once, unread. Refusals and
// failed accepts are logged, with `name` ("public", ...) in front, at most once a second each,
// with the count of those held back.
io::AcceptPolicy GatedPolicy(std::string name, ConnectionGate gate);

}  // namespace pravellix::server
