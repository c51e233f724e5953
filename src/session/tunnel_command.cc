/*
 * Runs one tunnel in the foreground, from the parsed command-line options to the error it ended
 * with. A single loop on the calling thread carries both the signal handler and the setup
 * coroutine, so the stop state they share needs no lock. The first signal marks the stop, cancels
 * the lookup and closes the client if one exists. The loop ends when the coroutine does.
 */
#include "session/tunnel_command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "proxy/proxy_server.h"
#include "session/tunnel_by_project.h"

namespace pravellix::session {
namespace {

// What a stop request must reach: the lookup while it runs, the client once it exists.
struct StopControl {
  service::CancelToken lookup_cancel;
  std::shared_ptr<tunnel::Client> client;
  bool requested = false;

  void CloseClient(net::any_io_executor executor) {
    // Before the client exists, the `requested` flag alone carries the stop, and is asked for just
    // before the client would start.
    if (!client) return;
    // The lambda itself is handed over, not its coroutine, so the captured pointer lives as long
    // as the close runs.
    net::co_spawn(
        executor, [c = client]() -> net::awaitable<void> { co_await c->Close(); },
        net::detached);
  }
};

void WatchSignals(net::signal_set& signals, StopControl& stop, net::any_io_executor executor) {
  signals.async_wait([&signals, &stop, executor](boost::system::error_code ec, int signo) {
    if (ec) return;
    if (stop.requested) {
      // A second signal: end at once, as the signal's default action does.
      std::signal(signo, SIG_DFL);
      // With the default action restored first, the raise no longer lands in the signal set.
      std::raise(signo);
      return;
    }
    stop.requested = true;
    stop.lookup_cancel.Cancel();
    stop.CloseClient(executor);
    // One wait serves one signal, so it is armed again for the second.
    WatchSignals(signals, stop, executor);
  });
}

}  // namespace

Error RunTunnelCommand(const cli::Options& options) {
  net::io_context loop;
  auto executor = loop.get_executor();
  StopControl stop;
  net::signal_set signals(loop, SIGINT, SIGTERM);
  WatchSignals(signals, stop, executor);

  std::string local_addr = options.positional.size() > 1 ? options.positional[1] : "";
  Error result;

  auto run = [&]() -> net::awaitable<void> {
    if (local_addr.empty()) {
      auto [address, proxy_error] = proxy::GenerateProxyServer(executor);
      if (proxy_error) {
        result = proxy_error;
        co_return;
      }
      local_addr = address;
    }
    TunnelOptions tunnel_options;
    tunnel_options.lookup_controls.cancel = stop.lookup_cancel;
    tunnel_options.on_client = [&](std::shared_ptr<tunnel::Client> client) {
      stop.client = std::move(client);
    };
    tunnel_options.stop_requested = [&] { return stop.requested; };
    // With `daemon` false this resumes only after the client's run has ended, which keeps the loop
    // alive until then.
    auto [connection, error] = co_await TunnelByProjectID(options.api_key, options.project,
                                                          local_addr, false, tunnel_options);
    // A lookup cut short by a stop request is the user's choice, not a failure.
    result = stop.requested && !stop.client ? Error{} : error;
  };
  // A signal wait stays pending, so the loop would not run out of work by itself.
  net::co_spawn(loop, run(), [&](std::exception_ptr) { loop.stop(); });
  loop.run();
  return result;
}

}  // namespace pravellix::session
