// Picking a free loopback port for a listener that is opened a moment later.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/host_port.h"

namespace pravellix::proxy {

// Resolves "localhost" (first IPv4 address, else the first address), listens on it with a
// system-chosen port, closes that listener at once and returns the address it had. The port was
// free a moment ago; another process may take it before the caller listens again.
std::pair<boost::asio::ip::tcp::endpoint, Error> GetRandomAddress();

}  // namespace pravellix::proxy
