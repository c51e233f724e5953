// Turns an API key, a project id and a local address into a running tunnel: looks up the
// project's registration, starts the two tasks that keep it fresh at the service, creates the
// tunnel client, prints the public subdomain and runs the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "service/api_requests.h"
#include "tunnel/client.h"

namespace pravellix::session {

namespace net = boost::asio;

// The period of the registration refresh.
inline constexpr std::chrono::seconds kRefreshInterval{120};

// The most one registration update may take, redirects included: an update that hangs would
// otherwise hold the monitor or the refresh task, and with it every later refresh, for good.
inline constexpr std::chrono::seconds kRegistrationUpdateLimit{60};

// How a call is carried out. The defaults are the product's; tests shorten the interval and
// embedders (the tunnel command) learn of the client to close it.
struct TunnelOptions {
  std::chrono::nanoseconds refresh_interval = kRefreshInterval;
  std::chrono::milliseconds registration_update_limit = kRegistrationUpdateLimit;
  // Lets the lookup be aborted (a stop requested before the tunnel exists).
  service::RequestControls lookup_controls;
  // Called once the client exists, before it runs.
  std::function<void(std::shared_ptr<tunnel::Client>)> on_client;
  // Asked just before the client would start: true leaves it unstarted and returns at once (a
  // stop requested while the tunnel was being set up).
  std::function<bool()> stop_requested;
  // Adjusts the client's settings before it is created (tests: back-off, log sinks).
  std::function<void(tunnel::ClientConfig&)> adjust_config;
};

// With `daemon` off the call runs the client in the calling coroutine and returns only when that
// run ends (after a Close); with `daemon` on it starts the run in a task of its own and returns
// at once. A failed lookup returns an empty connection and the lookup's error, having started and
// printed nothing.
net::awaitable<std::pair<service::TunnelConnection, Error>> TunnelByProjectID(
    std::string apiKey, int32_t projectId, std::string localAddr, bool daemon,
    TunnelOptions options = {});

// Body of the state monitor: for each change, in order, prints the identifier and sends the
// registration again after a change into ClientConnected, then prints "Got state change" and the
// change. Ends only when the channel closes.
net::awaitable<void> monitorState(std::shared_ptr<tunnel::StateChangeChannel> channel,
                                  service::TunnelConnection connection,
                                  std::chrono::milliseconds update_limit = kRegistrationUpdateLimit);

// Body of the refresh task: forever, waits `interval` and then sends the registration again.
net::awaitable<void> keepAliveRegistration(service::TunnelConnection connection,
                                           std::chrono::nanoseconds interval = kRefreshInterval,
                                           std::chrono::milliseconds update_limit = kRegistrationUpdateLimit);

}  // namespace pravellix::session
