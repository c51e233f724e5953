#include "command/tunnel_command.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>

#include "common/descriptor_limit.h"
#include "common/output.h"
#include "inspect/inspector.h"
#include "proxy/proxy_server.h"
#include "command/tunnel_by_project.h"

namespace pravellix::command {
namespace {

// The first SIGINT or SIGTERM emits the stop request on the signal bound to the command's task; a
// second one ends the process at once, as the signal's default action does.
void WatchSignals(net::signal_set& signals, net::cancellation_signal& stop, bool& requested) {
  signals.async_wait([&signals, &stop, &requested](boost::system::error_code ec, int signo) {
    if (ec) return;
    if (requested) {
      FlushLines();  // the lines of this turn, before the process goes
      std::signal(signo, SIG_DFL);
      std::raise(signo);
      return;
    }
    requested = true;
    stop.emit(net::cancellation_type::terminal);
    WatchSignals(signals, stop, requested);
  });
}

}  // namespace

Error RunTunnelCommand(const cli::Options& options) {
  // Every forwarded request holds descriptors: take all the system allows before the forwards'
  // share of them is worked out (common/descriptor_limit.h).
  RaiseDescriptorLimit();
  // A wrong inspector setting ends the command before anything starts.
  auto [inspect_settings, inspect_error] = inspect::InspectorSettingsFromEnvironment();
  if (inspect_error) return inspect_error;

  net::io_context loop(1);  // run by this thread alone: the scheduler need not wake others
  auto executor = loop.get_executor();
  net::cancellation_signal stop;
  bool stop_requested = false;
  net::signal_set signals(loop, SIGINT, SIGTERM);
  WatchSignals(signals, stop, stop_requested);

  std::string local_addr = options.positional.size() > 1 ? options.positional[1] : "";
  Error result;
  inspect::Inspector inspector;  // empty unless PRAVELLIX_INSPECT is set

  auto run = [&]() -> net::awaitable<void> {
    // A stop request is answered by the work it reaches (the lookup ends, the client closes), not
    // by an exception at the next wait.
    co_await net::this_coro::throw_if_cancelled(false);
    if (local_addr.empty()) {
      auto [address, proxy_error] = proxy::GenerateProxyServer(executor);
      if (proxy_error) {
        result = proxy_error;
        co_return;
      }
      local_addr = address;
    }
    TunnelOptions tunnel_options;
    if (inspect_settings) {
      auto [started, start_error] = inspect::StartInspector(executor, *inspect_settings);
      if (start_error) {
        result = start_error;
        co_return;
      }
      inspector = std::move(started);
      auto recorder = inspector.AddTunnel("default", local_addr);
      tunnel_options.adjust_config = [recorder](tunnel::ClientConfig& config) { config.Tap = recorder; };
      tunnel_options.on_registration = [recorder](const webapi::HostRegistration& registration) {
        recorder->SetRegistration(registration.Subdomain, registration.Hostname);
      };
      tunnel_options.on_refresh = [recorder](const Error& error) { recorder->RegistrationRefreshed(error); };
    }
    auto [connection, error] = co_await TunnelByProjectID(options.api_key, options.project, local_addr,
                                                          /*daemon=*/false, std::move(tunnel_options));
    // A lookup cut short by a stop request is the user's choice, not a failure.
    const bool stopped =
        (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
    result = stopped ? Error{} : error;
  };
  net::co_spawn(loop, run(),
                net::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { loop.stop(); }));
  RunBatchingLines(loop);  // the progress lines of one turn leave in one write
  return result;
}

}  // namespace pravellix::command
