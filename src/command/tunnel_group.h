// The tunnels one process runs side by side (the `up` command): each as the `tunnel` command runs
// one, started, stopped and restarted by name while the others go on untouched.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "io/event.h"
#include "io/wait_list.h"

namespace pravellix::inspect {
struct Inspector;
}

namespace pravellix::command {

namespace net = boost::asio;

// What a tunnel is: a tunnel whose description changes is restarted.
struct TunnelDefinition {
  std::string name;
  int32_t project = 0;
  std::string local;  // empty: the process's local forwarding proxy
  std::string api_key;
  // The deployment settings it was started with, as the web API client and the tunnel client read
  // them: a change of either moves the tunnel to another service.
  std::string api_host;
  std::string tunnel_host;

  bool operator==(const TunnelDefinition&) const = default;
};

class TunnelGroup {
 public:
  // `inspector`: where every tunnel registers its traffic; null: no inspector. It must outlive the
  // group's runs.
  TunnelGroup(net::any_io_executor executor, inspect::Inspector* inspector);
  TunnelGroup(const TunnelGroup&) = delete;
  TunnelGroup& operator=(const TunnelGroup&) = delete;

  // Brings the running tunnels to `wanted`: starts the tunnels it adds, closes gracefully the ones
  // it leaves out, closes and starts again the ones whose description changed, and leaves the
  // others alone. Returns once every start has been made (a restart waits for the old run to end),
  // with what it did.
  struct Changes {
    int started = 0;
    int stopped = 0;
    int restarted = 0;
    int unchanged = 0;
  };
  net::awaitable<Changes> Apply(std::vector<TunnelDefinition> wanted);

  // Closes every tunnel gracefully and returns when all their runs have ended.
  net::awaitable<void> StopAll();

  // Tunnels whose run has not ended; a tunnel whose lookup failed has ended.
  size_t Running() const { return runs_.size(); }
  // Tunnels that ended on their own with an error since the start.
  int Failures() const { return failures_; }
  // Woken whenever a run ends.
  io::WaitList& RunEnded() { return run_ended_; }

 private:
  struct Run {
    TunnelDefinition definition;
    net::cancellation_signal stop;  // emitted to close the tunnel gracefully
    // Closed to start again: the inspector keeps the tunnel (its series go on) for the next run.
    bool restarting = false;
    io::Event ended;
  };

  void Start(const TunnelDefinition& definition);
  // Emits the run's stop and waits for it to end.
  static net::awaitable<void> Stop(std::shared_ptr<Run> run);
  net::awaitable<void> RunTunnel(std::shared_ptr<Run> run);
  // The local forwarding proxy's address, the proxy started on first use and shared by every
  // tunnel without a local address.
  std::pair<std::string, Error> ProxyAddress();

  net::any_io_executor executor_;
  inspect::Inspector* inspector_;
  std::map<std::string, std::shared_ptr<Run>> runs_;  // by name
  std::string proxy_address_;
  int failures_ = 0;
  io::WaitList run_ended_;
};

}  // namespace pravellix::command
