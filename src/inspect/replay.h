// Sends a recorded request again to the local service, straight (not through the tunnel), and
// gives back the new answer for the page to show next to the old one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string>

#include "inspect/exchange.h"

namespace pravellix::inspect {

struct ReplayRequest {
  std::string head;  // the request's head as it came
  std::string body;  // its whole body, chunk framing removed
  bool chunked = false;
  bool head_method = false;  // HEAD: the answer has no body
};

// The request of a replayable exchange (see Replayable), copied: the exchange may change or go
// while the replay runs.
ReplayRequest ReplayRequestOf(const Exchange& exchange);

// Connects to `local_addr` (as the forwarding does, so our own forwarding proxy serves it too),
// writes the request and reads one answer, within 30 seconds. The result: {"ok": true, "status",
// "reason", "headers", "body", "durationMs"} or {"ok": false, "error"}.
boost::asio::awaitable<boost::json::object> Replay(ReplayRequest request, std::string local_addr,
                                                   size_t body_limit);

}  // namespace pravellix::inspect
