// The tunnels one inspector watches, by name, and the store they share (one budget, one list).
// Tunnels come and go while the inspector runs; the exchanges of one that has gone stay in the
// store until the store lets them go. Lives on the tunnels' event loop; no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "inspect/exchange_store.h"
#include "inspect/traffic_recorder.h"

namespace pravellix::inspect {

class InspectedTunnels : public std::enable_shared_from_this<InspectedTunnels> {
 public:
  using Records = std::map<std::string, std::shared_ptr<TunnelRecord>, std::less<>>;
  using Listener = std::function<void(const std::string& name)>;

  explicit InspectedTunnels(StoreSettings settings = {});

  // Puts the tunnel `name` on the list and returns the tap to give its client (ClientConfig::Tap)
  // and the hooks for its registration and refresh. A name on the list already keeps its counters
  // (a tunnel restarted under its name stays one series) and its view; replays go to the new
  // `local_addr` from then on, and the recorder returned before no longer changes the view. A
  // name taken off the list (RemoveTunnel) starts anew.
  std::shared_ptr<TrafficRecorder> AddTunnel(std::string name, std::string local_addr);
  // The tunnel has stopped: it leaves the list (and /metrics); its exchanges stay in the store and
  // a replay of one of them is refused. A name not on the list is let be.
  void RemoveTunnel(const std::string& name);

  // The running tunnels, by name.
  const Records& Running() const { return running_; }
  // The running tunnel named `name`, or null.
  const TunnelRecord* Find(std::string_view name) const;

  ExchangeStore& Store() { return *store_; }
  const ExchangeStore& Store() const { return *store_; }

  // Told with a tunnel's name after every change of its view, and when it comes or goes.
  int Subscribe(Listener listener);
  void Unsubscribe(int token);
  size_t Listeners() const { return listeners_.size(); }

 private:
  void Changed(const std::string& name);

  std::shared_ptr<ExchangeStore> store_;
  Records running_;
  uint64_t last_run_ = 0;
  std::map<int, Listener> listeners_;
  int next_listener_ = 1;
};

}  // namespace pravellix::inspect
