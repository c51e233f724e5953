// The local forwarding proxy: an HTTP reverse proxy on a free loopback port that sends each
// request to the host, port and scheme named by its "X-Forwarded-Host", "X-Forwarded-Port" and
// "X-Forwarded-Proto" headers. Any number may run in one process, each on its own port.
//
// A proxy serves only the connections that this process's tunnels make to it (see
// common/proxy_callers.h): any other connection is closed unread, with a warning in the log.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/std_log.h"

namespace pravellix::proxy {

// Listens on a free loopback port (synchronously, so the address is usable at once) and starts
// the serving task on `loop`: one coroutine per accepted connection, no time limits. Returns the
// listener's address as text ("127.0.0.1:54321") or the error of picking or listening. The proxy
// serves until the loop ends. Log entries go to standard error, or to `log` when one is given.
//
// At most `max_connections` are served at once (each holds its descriptor and its target's);
// while that many are, further connections wait in the listener's backlog. By default as many
// as the process's descriptor limit allows the forwards that reach the proxy
// (common/descriptor_limit.h).
std::pair<std::string, Error> GenerateProxyServer(boost::asio::any_io_executor loop);
std::pair<std::string, Error> GenerateProxyServer(boost::asio::any_io_executor loop, LogSink log,
                                                  size_t max_connections = 0);

}  // namespace pravellix::proxy
