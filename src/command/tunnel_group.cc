#include "command/tunnel_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <set>

#include "command/tunnel_by_project.h"
#include "command/tunnel_lines.h"
#include "inspect/inspector.h"
#include "proxy/proxy_server.h"

namespace pravellix::command {

TunnelGroup::TunnelGroup(net::any_io_executor executor, inspect::Inspector* inspector)
    : executor_(std::move(executor)), inspector_(inspector) {}

net::awaitable<TunnelGroup::Changes> TunnelGroup::Apply(std::vector<TunnelDefinition> wanted) {
  Changes changes;
  std::set<std::string> wanted_names;
  for (const TunnelDefinition& definition : wanted) wanted_names.insert(definition.name);

  // Every close is asked for first, so that the tunnels that go close side by side.
  std::vector<std::shared_ptr<Run>> closing;
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (!wanted_names.contains(it->first)) {
      it->second->stop.emit(net::cancellation_type::terminal);
      closing.push_back(it->second);
      it = runs_.erase(it);
      ++changes.stopped;
    } else {
      ++it;
    }
  }
  std::vector<TunnelDefinition> restarts;
  for (const TunnelDefinition& definition : wanted) {
    auto it = runs_.find(definition.name);
    if (it == runs_.end()) {
      Start(definition);
      ++changes.started;
    } else if (it->second->definition == definition) {
      ++changes.unchanged;
    } else {
      it->second->restarting = true;
      it->second->stop.emit(net::cancellation_type::terminal);
      closing.push_back(it->second);
      runs_.erase(it);
      restarts.push_back(definition);
    }
  }
  // A changed tunnel starts again once its old run has ended: the two would register the same
  // project, and the inspector would see one name twice.
  for (const auto& run : closing) co_await Stop(run);
  for (const TunnelDefinition& definition : restarts) Start(definition);
  changes.restarted = static_cast<int>(restarts.size());
  co_return changes;
}

net::awaitable<void> TunnelGroup::StopAll() {
  std::vector<std::shared_ptr<Run>> closing;
  for (auto& [name, run] : runs_) {
    run->stop.emit(net::cancellation_type::terminal);
    closing.push_back(run);
  }
  runs_.clear();
  for (const auto& run : closing) co_await Stop(run);
}

void TunnelGroup::Start(const TunnelDefinition& definition) {
  auto run = std::make_shared<Run>();
  run->definition = definition;
  runs_[definition.name] = run;
  // The completion handler holds the run, and with it the signal the run's slot belongs to.
  net::co_spawn(executor_, RunTunnel(run), net::bind_cancellation_slot(run->stop.slot(), [this, run](std::exception_ptr) {
                  run->ended.Set();
                  // Ended on its own (its lookup failed, say): it no longer runs.
                  if (auto it = runs_.find(run->definition.name); it != runs_.end() && it->second == run) runs_.erase(it);
                  run_ended_.WakeAll();
                }));
}

net::awaitable<void> TunnelGroup::Stop(std::shared_ptr<Run> run) {
  while (!run->ended.IsSet()) co_await run->ended.Wait();
}

net::awaitable<void> TunnelGroup::RunTunnel(std::shared_ptr<Run> run) {
  // A stop request is answered by the work it reaches (the lookup ends, the client closes), as in
  // the `tunnel` command.
  co_await net::this_coro::throw_if_cancelled(false);
  const TunnelDefinition& definition = run->definition;
  const TunnelLines lines = LinesOfTunnel(definition.name);

  std::string local = definition.local;
  if (local.empty()) {
    auto [address, proxy_error] = ProxyAddress();
    if (proxy_error) {
      lines.Failure(proxy_error);
      ++failures_;
      co_return;
    }
    local = address;
  }

  TunnelOptions options;
  options.print_line = lines.out;
  options.end_tasks_with_run = true;
  std::shared_ptr<inspect::TrafficRecorder> recorder;
  if (inspector_) {
    recorder = inspector_->AddTunnel(definition.name, local);
    options.on_registration = [recorder](const webapi::HostRegistration& registration) {
      recorder->SetRegistration(registration.Subdomain, registration.Hostname);
    };
    options.on_refresh = [recorder](const Error& error) { recorder->RegistrationRefreshed(error); };
  }
  options.adjust_config = [lines, recorder](tunnel::ClientConfig& config) {
    config.LogOutput = lines.err;
    config.ForwardLogOutput = lines.err;
    config.ProgressOutput = lines.out;
    if (recorder) config.Tap = recorder;
  };

  auto [connection, error] =
      co_await TunnelByProjectID(definition.api_key, definition.project, local, /*daemon=*/false, std::move(options));
  if (recorder && !run->restarting) inspector_->RemoveTunnel(definition.name);
  // A lookup cut short by a stop request is the user's choice, not a failure.
  const bool stopped =
      (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
  if (error && !stopped) {
    lines.Failure(error);
    ++failures_;
  }
}

std::pair<std::string, Error> TunnelGroup::ProxyAddress() {
  if (!proxy_address_.empty()) return {proxy_address_, Error{}};
  auto [address, error] = proxy::GenerateProxyServer(executor_);
  if (!error) proxy_address_ = address;
  return {address, error};
}

}  // namespace pravellix::command
