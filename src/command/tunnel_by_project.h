// Turns an API key, a project id and a local address into a running tunnel: looks up the
// project's registration, starts the two tasks that keep it fresh at the service, creates the
// tunnel client, prints the public subdomain and runs the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "webapi/api_requests.h"
#include "tunnel/client.h"

namespace pravellix::command {

namespace net = boost::asio;

// The period of the registration refresh.
inline constexpr std::chrono::seconds kRefreshInterval{120};

// The most one registration update may take, redirects included: an update that hangs would
// otherwise hold the monitor or the refresh task, and with it every later refresh, for good.
inline constexpr std::chrono::seconds kRegistrationUpdateLimit{60};

// Told the error of each registration update (empty when it succeeded).
using RefreshReport = std::function<void(const Error&)>;

// How a call is carried out. The defaults are the product's; tests shorten the interval.
struct TunnelOptions {
  std::chrono::nanoseconds refresh_interval = kRefreshInterval;
  std::chrono::milliseconds registration_update_limit = kRegistrationUpdateLimit;
  // With `daemon` on: a cancellation emitted here stops the background run as a stop request
  // stops the foreground one. The native host gives none: its tunnels run until the process ends.
  net::cancellation_slot daemon_stop;
  // Adjusts the client's settings before it is created (tests: back-off, log sinks).
  std::function<void(tunnel::ClientConfig&)> adjust_config;
  // Told the registration once the lookup succeeded (the inspector shows the subdomain).
  std::function<void(const webapi::HostRegistration&)> on_registration;
  // Told the outcome of every registration update, by the monitor and the refresh task alike.
  RefreshReport on_refresh;
  // Where the subdomain, identifier and state-change lines go; empty: standard output.
  tunnel::LineSink print_line;
  // With `daemon` off: the state monitor and the refresh task end when the call returns. A process
  // that runs several tunnels and stops one of them while it goes on needs that; the `tunnel`
  // command leaves them to end with the process.
  bool end_tasks_with_run = false;
};

// With `daemon` off the call runs the client and returns only when that run ends; with `daemon` on
// it starts the run in a task of its own and returns at once. A failed lookup returns an empty
// connection and the lookup's error, having started and printed nothing.
//
// Stopping: a cancellation of the awaiting coroutine (the tunnel command's stop request) cuts the
// lookup short ("request canceled"), keeps a client that exists but has not started from starting,
// and closes a running client gracefully (Client::Close); the call then returns when the run has
// ended. Callers that stop this way should disable `this_coro::throw_if_cancelled`, so that the
// waits that follow a stop request do not throw.
net::awaitable<std::pair<webapi::TunnelConnection, Error>> TunnelByProjectID(
    std::string apiKey, int32_t projectId, std::string localAddr, bool daemon, TunnelOptions options = {});

// Body of the state monitor: for each change, in order, prints the identifier and sends the
// registration again after a change into ClientConnected, then prints "Got state change" and the
// change. Ends only when the channel closes.
net::awaitable<void> monitorState(std::shared_ptr<tunnel::StateChangeChannel> channel,
                                  webapi::TunnelConnection connection,
                                  std::chrono::milliseconds update_limit = kRegistrationUpdateLimit,
                                  RefreshReport report = {}, tunnel::LineSink print = {});

// Body of the refresh task: forever, waits `interval` and then sends the registration again.
net::awaitable<void> keepAliveRegistration(webapi::TunnelConnection connection,
                                           std::chrono::nanoseconds interval = kRefreshInterval,
                                           std::chrono::milliseconds update_limit = kRegistrationUpdateLimit,
                                           RefreshReport report = {});

}  // namespace pravellix::command
