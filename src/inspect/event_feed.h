// The live feed of one connection (server-sent events): "tunnel" with the running tunnels (as
// GET /api/tunnel answers) and the name of the one that changed, came or went ("name"; none in
// the first event), and "exchange" with an exchange's summary (which names its tunnel) whenever
// it is new, has its answer's head, or is over.
// A reader that falls behind is let go rather than waited for: what waits for it is bounded in
// bytes and in time, and the page reconnects and reloads the list when its feed ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "inspect/inspected_tunnels.h"

namespace pravellix::inspect {

struct FeedLimits {
  // Events waiting for the reader, in bytes (those being written included). An event that would
  // go beyond ends the feed.
  size_t queued_bytes = 256 * 1024;
  // A write that has not finished by then ends the feed.
  std::chrono::steady_clock::duration write_limit = std::chrono::seconds(10);
  // The socket's send buffer, fixed: for a reader that reads nothing the kernel would otherwise
  // grow it to megabytes.
  int send_buffer = 64 * 1024;
};

// Serves the feed on `stream` from its answer's head (`head`: the status and the fields every
// answer carries) until the reader goes, falls behind, or the connection fails.
boost::asio::awaitable<void> ServeEventFeed(
    boost::beast::tcp_stream& stream, boost::beast::http::response<boost::beast::http::string_body> head,
    std::shared_ptr<InspectedTunnels> tunnels, FeedLimits limits);

}  // namespace pravellix::inspect
