// Outgoing TCP connections for the tunnel client: to the tunnel server and to the local service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_port.h"
#include "common/proxy_callers.h"

namespace pravellix::tunnel {

namespace net = boost::asio;

// Resolves `address` ("host:port") and connects `socket` (which must be closed) to the first
// endpoint that answers, then sets TCP_NODELAY. A zero `timeout` leaves the limit to the
// operating system. Closing `socket` from another task aborts the connect.
//
// When `caller` is given and `address` is one of this process's forwarding proxies, the connection
// is made from a loopback port recorded as the proxy's caller, and `*caller` holds that record for
// as long as the connection is to be served. When `peer` is given, it receives the endpoint the
// socket is connected to (known without asking the system again).
net::awaitable<Error> DialTcp(net::ip::tcp::socket& socket, std::string_view address,
                              std::chrono::nanoseconds timeout = {}, ProxyCallers::Record* caller = nullptr,
                              net::ip::tcp::endpoint* peer = nullptr);

}  // namespace pravellix::tunnel
