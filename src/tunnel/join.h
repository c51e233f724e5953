// Relaying between a local TCP connection and a tunnelled stream: two directions, each in a task
// of its own, that copy bytes until their source ends, reporting progress on standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "common/proxy_callers.h"
#include "mux/api.h"
#include "tunnel/traffic_tap.h"

namespace pravellix::tunnel {

namespace net = boost::asio;

// Where progress lines go, one call per line without its line feed; empty: standard output.
using LineSink = std::function<void(std::string_view line)>;

// Copies both ways until both directions have handed their end on; then returns. The first
// direction to finish closes both ends, which ends the other. Towards the local service the end
// of the stream becomes a half-close (shutdown of sending), so it can still answer.
// `caller` is the record that lets our own forwarding proxy serve `local` (empty otherwise); it is
// released just before the local connection is closed. `local_peer` is the local connection's peer
// (as dialled), named in the progress lines. `tap`, when given, sees the bytes of both directions
// and how each ended.
net::awaitable<void> Join(net::ip::tcp::socket local, const net::ip::tcp::endpoint& local_peer,
                          ProxyCallers::Record caller, std::shared_ptr<mux::MuxStream> stream,
                          LineSink print, std::shared_ptr<StreamTap> tap = nullptr);

}  // namespace pravellix::tunnel
