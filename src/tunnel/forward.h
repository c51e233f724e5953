// Forwarding of one tunnelled stream to the local service, chosen by the protocol of the control
// message that announced it: HTTP and WebSocket go to the configured local address, TCP to
// 127.0.0.1 at the announced port; other values are refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mux/api.h"
#include "tunnel/control_message.h"
#include "tunnel/join.h"
#include "tunnel/logger.h"

namespace pravellix::tunnel {

namespace net = boost::asio;

// Sent on an HTTP or WebSocket stream when the local service cannot be reached (71 bytes).
inline constexpr std::string_view kNoLocalServerAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 15\r\n\r\nno local server";

inline constexpr std::chrono::seconds kLocalDialTimeout{10};

struct ForwardSettings {
  std::string local_addr;     // host:port of the local HTTP service
  LineSink print;             // progress lines; empty: standard output
  TrafficTap* tap = nullptr;  // an inspector's view of the traffic; null: none
  // The "http" and "tcp" loggers of this client's forwards; null: the process-wide ones. A process
  // running several tunnels gives each its own, writing to that tunnel's output.
  const Logger* http_log = nullptr;
  const Logger* tcp_log = nullptr;
};

// Relays the stream and returns when both directions are done. The caller owns the stream and
// closes it afterwards, whatever happened here (the client's per-stream task does); the relay itself
// closes it early only where the join's rules say so (the first direction to end closes both ends).
net::awaitable<void> ForwardStream(std::shared_ptr<mux::MuxStream> stream, ControlMessage message,
                                   const ForwardSettings& settings);

}  // namespace pravellix::tunnel
