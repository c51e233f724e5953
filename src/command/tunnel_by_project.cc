#include "command/tunnel_by_project.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <vector>

#include "common/descriptor_limit.h"
#include "common/host_port.h"
#include "common/output.h"
#include "common/proxy_callers.h"
#include "common/terminal_text.h"
#include "io/event.h"
#include "webapi/settings.h"

namespace pravellix::command {

namespace {

bool StopRequested(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

// Runs the client in a task of its own and waits for its run to end. A stop request (a cancellation
// of the awaiting coroutine) closes the client gracefully, and the wait goes on until the run ends.
net::awaitable<void> RunUntilStopped(std::shared_ptr<tunnel::Client> client) {
  auto executor = co_await net::this_coro::executor;
  // Shared with the client's task: either may end first.
  auto ended = std::make_shared<io::Event>();
  net::co_spawn(
      executor,
      [client, ended]() -> net::awaitable<void> {
        co_await client->Start();
        ended->Set();
      },
      net::detached);
  bool closing = false;
  while (!ended->IsSet()) {
    co_await ended->WaitOrCancelled();
    if (!ended->IsSet() && !closing && StopRequested(co_await net::this_coro::cancellation_state)) {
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

// The stop of the state monitor and the refresh task, when they are to end with the run: one signal
// each (a signal's slot holds one handler), kept alive by their completion handlers, and emitted
// when the call that started them returns.
class BackgroundTasks {
 public:
  BackgroundTasks(net::any_io_executor executor, bool end_with_run)
      : executor_(std::move(executor)), end_with_run_(end_with_run) {}
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() {
    for (auto& stop : stops_) stop->emit(net::cancellation_type::terminal);
  }

  void Start(net::awaitable<void> task) {
    if (!end_with_run_) {
      net::co_spawn(executor_, std::move(task), net::detached);
      return;
    }
    auto stop = std::make_shared<net::cancellation_signal>();
    stops_.push_back(stop);
    net::co_spawn(executor_, std::move(task), net::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
  }

 private:
  net::any_io_executor executor_;
  bool end_with_run_;
  std::vector<std::shared_ptr<net::cancellation_signal>> stops_;
};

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
  BackgroundTasks background(executor, options.end_tasks_with_run && !daemon);
  background.Start(monitorState(channel, connection, options.registration_update_limit, options.on_refresh,
                                options.print_line));
  background.Start(keepAliveRegistration(connection, options.refresh_interval,
                                         options.registration_update_limit, options.on_refresh));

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

  // As the web API sent it, control bytes shown.
  if (options.print_line) {
    options.print_line(EscapeControlBytes(registration.Subdomain));
  } else {
    PrintLine(EscapeControlBytes(registration.Subdomain));
  }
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
