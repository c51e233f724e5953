// Serving one accepted connection: its requests one after another (keep-alive), each forwarded
// with a fresh connection to its target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/std_log.h"

namespace pravellix::proxy {

// Runs until the peer closes, a request is malformed (answered 400, or 431 for an oversized
// head) or an exchange leaves the connection unusable. Never throws.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const LogSink> log);

}  // namespace pravellix::proxy
