#include "command/tunnel_by_project.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "common/descriptor_limit.h"
#include "common/host_port.h"
#include "common/output.h"
#include "common/proxy_callers.h"
#include "common/terminal_text.h"
#include "webapi/settings.h"

namespace pravellix::command {

namespace {

bool StopRequested(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

// Runs the client in a task of its own and waits for its run to end. A stop request (a cancellation
// of the awaiting coroutine) closes the client gracefully, and the wait goes on until the run ends.
net::awaitable<void> RunUntilStopped(std::shared_ptr<tunnel::Client> client) {
  struct Run {
    explicit Run(net::any_io_executor ex) : ended(ex, net::steady_timer::time_point::max()) {}
    net::steady_timer ended;
    bool over = false;
  };
  auto executor = co_await net::this_coro::executor;
  auto run = std::make_shared<Run>(executor);
  net::co_spawn(
      executor,
      [client, run]() -> net::awaitable<void> {
        co_await client->Start();
        run->over = true;
        run->ended.cancel();
      },
      net::detached);
  bool closing = false;
  while (!run->over) {
    co_await run->ended.async_wait(net::as_tuple(net::use_awaitable));
    if (!run->over && !closing && StopRequested(co_await net::this_coro::cancellation_state)) {
      closing = true;
      net::co_spawn(
          executor, [client]() -> net::awaitable<void> { co_await client->Close(); }, net::detached);
    }
  }
}

// What one forward to `local_addr` holds: through this process's own forwarding proxy, also the
// proxy's two connections.
int DescriptorsPerForwardTo(const std::string& local_addr) {
  std::string host, port;
  if (SplitHostPort(local_addr, host, port) != HostPortSplit::kOk) return kDescriptorsPerForward;
  boost::system::error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  const auto port_number = std::strtoul(port.c_str(), nullptr, 10);
  if (ec || port_number == 0 || port_number > 65535) return kDescriptorsPerForward;
  const net::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port_number));
  return ProxyCallers::IsProxy(endpoint) ? kDescriptorsPerProxiedForward : kDescriptorsPerForward;
}

}  // namespace

net::awaitable<std::pair<webapi::TunnelConnection, Error>> TunnelByProjectID(
    std::string apiKey, int32_t projectId, std::string localAddr, bool daemon, TunnelOptions options) {
  // A stop request cancels the lookup (its error then says "request canceled").
  auto [registration, lookup_error] = co_await webapi::LookupHostRegistration(apiKey, projectId);
  if (lookup_error) co_return std::pair{webapi::TunnelConnection{}, lookup_error};

  auto executor = co_await net::this_coro::executor;
  // Zero capacity: a change reaches the monitor only while it waits on the channel.
  auto channel = std::make_shared<tunnel::StateChangeChannel>(executor, 0);

  webapi::TunnelConnection connection{registration, apiKey, projectId};
  if (options.on_registration) options.on_registration(registration);
  net::co_spawn(executor,
                monitorState(channel, connection, options.registration_update_limit, options.on_refresh),
                net::detached);
  net::co_spawn(executor,
                keepAliveRegistration(connection, options.refresh_interval, options.registration_update_limit,
                                      options.on_refresh),
                net::detached);

  tunnel::ClientConfig config;
  config.Identifier = registration.Identifier;
  const webapi::TunnelServer server = webapi::TunnelServerSetting();
  config.ServerAddr = server.address;
  config.TLS = server.tls;
  config.Debug = true;
  config.LocalAddr = localAddr;
  config.StateChanges = channel;
  config.Descriptors = ProcessForwardBudget();
  config.DescriptorsPerForward = DescriptorsPerForwardTo(localAddr);
  if (options.adjust_config) options.adjust_config(config);

  auto [client, create_error] = tunnel::NewClient(std::move(config));
  if (create_error) co_return std::pair{connection, create_error};

  PrintLine(EscapeControlBytes(registration.Subdomain));  // as the web API sent it, control bytes shown
  // Stopped while the tunnel was being set up: the client is never started.
  if (StopRequested(co_await net::this_coro::cancellation_state)) co_return std::pair{connection, Error{}};

  if (daemon) {
    net::co_spawn(
        executor,
        [client]() -> net::awaitable<void> {
          co_await net::this_coro::throw_if_cancelled(false);
          co_await RunUntilStopped(client);
        },
        net::bind_cancellation_slot(options.daemon_stop, net::detached));
  } else {
    co_await RunUntilStopped(client);
  }
  co_return std::pair{connection, Error{}};
}

}  // namespace pravellix::command
