// Test services listen on 127.0.0.1 at a port the system picks.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace pravellix::testing {

// Opens, binds and starts `acceptor` listening on `ip` (127.0.0.1 unless given) at port 0; returns
// the chosen port. Throws on failure, which fails the test that needed the service.
std::uint16_t ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor, const char* ip = "127.0.0.1");

}  // namespace pravellix::testing
