#include "command/up_command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <csignal>
#include <optional>
#include <set>

#include "cli/file_settings.h"
#include "command/tunnel_group.h"
#include "common/descriptor_limit.h"
#include "common/environment.h"
#include "common/go_quote.h"
#include "common/output.h"
#include "common/std_log.h"
#include "inspect/inspector.h"
#include "webapi/settings.h"

namespace pravellix::command {
namespace {

// What the signals ask of the supervising task; the task reads it each time it is woken.
struct Requests {
  bool stop = false;
  bool reload = false;
  io::WaitList wake;
};

// SIGINT/SIGTERM: the first asks for a graceful stop, a second ends the process at once (as the
// signal's default action does). SIGHUP asks for a reload, as often as it comes.
void WatchSignals(net::signal_set& signals, Requests& requests) {
  signals.async_wait([&signals, &requests](boost::system::error_code ec, int signo) {
    if (ec) return;
    if (signo == SIGHUP) {
      requests.reload = true;
    } else if (requests.stop) {
      FlushLines();  // the lines of this turn, before the process goes
      std::signal(signo, SIG_DFL);
      std::raise(signo);
      return;
    } else {
      requests.stop = true;
    }
    requests.wake.WakeAll();
    WatchSignals(signals, requests);
  });
}

// The tunnels of `file` that `names` asks for (every one when it is empty), in the file's order,
// with the key and deployment settings they run with; an error when a name is not in the file or
// nothing is left to run.
std::pair<std::vector<TunnelDefinition>, Error> TunnelsToRun(const cli::Options& options, const config::ConfigFile& file,
                                                       const std::vector<std::string>& names) {
  std::set<std::string> known;
  for (const config::TunnelEntry& entry : file.tunnels) known.insert(entry.name);
  for (const std::string& name : names) {
    if (!known.contains(name)) return {{}, Error(fmt::format("{}: no tunnel named {}", file.path, GoQuote(name)))};
  }
  const std::set<std::string> asked(names.begin(), names.end());
  const std::string key = cli::EffectiveApiKey(options, file);
  std::vector<TunnelDefinition> definitions;
  for (const config::TunnelEntry& entry : file.tunnels) {
    if (!asked.empty() && !asked.contains(entry.name)) continue;
    definitions.push_back(TunnelDefinition{entry.name, entry.project, entry.local, key, webapi::ServiceApiHost(),
                               webapi::TunnelServerHost()});
  }
  if (definitions.empty()) return {{}, Error(fmt::format("{}: no tunnels to run", file.path))};
  return {std::move(definitions), Error{}};
}

void WriteErrorLine(std::string_view text) {
  const std::array<std::string_view, 2> parts{text, "\n"};
  WriteLineParts(2, parts);
}

// Reads the file again and brings the running tunnels in line with it. A file that cannot be used
// changes nothing.
net::awaitable<void> Reload(const cli::Options& options, const std::string& path,
                            const std::vector<std::string>& names, TunnelGroup& group) {
  auto [file, read_error] = config::ReadConfigFile(path, /*missing_ok=*/false);
  if (read_error) {
    WriteErrorLine(fmt::format("{}; keeping the running tunnels", read_error.Text()));
    co_return;
  }
  // Of the names given at start, the ones the file still has; a name it dropped is a tunnel
  // removed from it.
  std::vector<std::string> still_named;
  for (const std::string& name : names) {
    for (const config::TunnelEntry& entry : file->tunnels) {
      if (entry.name == name) still_named.push_back(name);
    }
  }
  if (!names.empty() && still_named.empty()) {
    WriteErrorLine(fmt::format("{}: none of the tunnels named at start is left; keeping the running tunnels", path));
    co_return;
  }
  const std::optional<std::string> inspect_before = environment::Value(environment::kInspect);
  cli::UseFileSettings(*file);
  auto [definitions, error] = TunnelsToRun(options, *file, still_named);
  if (error) {
    WriteErrorLine(fmt::format("{}; keeping the running tunnels", error.Text()));
    co_return;
  }
  if (environment::Value(environment::kInspect) != inspect_before) {
    StdLog("The inspector's new address applies at the next start");
  }
  const TunnelGroup::Changes changes = co_await group.Apply(std::move(definitions));
  StdLog(fmt::format("Reloaded {}: {} started, {} stopped, {} restarted, {} unchanged", path, changes.started,
                     changes.stopped, changes.restarted, changes.unchanged));
}

}  // namespace

int RunUpCommand(const cli::Options& options, config::ConfigFile file) {
  const std::vector<std::string> names(options.positional.begin() + 1, options.positional.end());
  auto [definitions, error] = TunnelsToRun(options, file, names);
  if (error) {
    WriteErrorLine(error.Text());
    return 2;
  }
  // Every forwarded request holds descriptors: take all the system allows before the forwards'
  // share of them is worked out (common/descriptor_limit.h).
  RaiseDescriptorLimit();
  auto [inspect_settings, inspect_error] = inspect::InspectorSettingsFromEnvironment();
  if (inspect_error) {
    StdLog(inspect_error.Text());
    return 1;
  }

  net::io_context loop(1);  // run by this thread alone: the scheduler need not wake others
  auto executor = loop.get_executor();
  Requests requests;
  net::signal_set signals(loop, SIGINT, SIGTERM, SIGHUP);
  WatchSignals(signals, requests);
  int status = 0;

  auto supervise = [&]() -> net::awaitable<void> {
    std::optional<inspect::Inspector> inspector;
    if (inspect_settings) {
      auto [started, start_error] = inspect::StartInspector(executor, *inspect_settings);
      if (start_error) {
        StdLog(start_error.Text());
        status = 1;
        co_return;
      }
      inspector.emplace(std::move(started));
    }
    TunnelGroup group(executor, inspector ? &*inspector : nullptr);
    co_await group.Apply(std::move(definitions));
    for (;;) {
      if (requests.stop) {
        co_await group.StopAll();
        break;
      }
      if (requests.reload) {
        requests.reload = false;
        co_await Reload(options, file.path, names, group);
        continue;
      }
      if (group.Running() == 0) {  // every tunnel ended on an error, each said why
        status = 1;
        break;
      }
      co_await io::WaitOn(&requests.wake, &group.RunEnded());
    }
  };
  net::co_spawn(loop, supervise(), [&](std::exception_ptr) { loop.stop(); });
  RunBatchingLines(loop);  // the progress lines of one turn leave in one write
  return status;
}

}  // namespace pravellix::command
