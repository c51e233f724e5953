// The inspector's side of one run of a tunnel: it receives the tunnel's hooks (streams, state
// changes, registration), records exchanges into the store under the tunnel's name and keeps the
// counters that /metrics shows and the view that the page shows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "inspect/exchange_store.h"
#include "tunnel/traffic_tap.h"

namespace pravellix::inspect {

struct TrafficCounters {
  uint64_t streams_http = 0;
  uint64_t streams_tcp = 0;
  uint64_t streams_websocket = 0;
  uint64_t bytes_to_local = 0;
  uint64_t bytes_from_local = 0;
  uint64_t local_dial_failures = 0;
  uint64_t reconnects = 0;
  uint64_t refresh_failures = 0;
};

struct TunnelView {
  tunnel::ClientState state = tunnel::ClientState::ClientUnknown;
  std::string subdomain;  // empty until the lookup has answered
  std::string hostname;
};

// What the inspector knows of one named tunnel: where replays of its requests go, its counters
// and its view. The recorders of every run of the tunnel share it, so that a tunnel restarted
// under its name stays one series.
struct TunnelRecord {
  std::string name;
  std::string local_addr;
  TrafficCounters counters;
  TunnelView view;
  // The run whose states and registration are the tunnel's view; 0 when none is (the tunnel was
  // taken off the list).
  uint64_t current_run = 0;
};

// Only the current run changes the tunnel's view: a run that was replaced or taken off the list
// may still report its last states while it closes, and those are no longer the tunnel's. What
// its streams carry still counts.
class TrafficRecorder : public tunnel::TrafficTap, public std::enable_shared_from_this<TrafficRecorder> {
 public:
  // A recorder on its own: a store of its own with `settings`, a tunnel named "default" without a
  // local address.
  explicit TrafficRecorder(StoreSettings settings = {});
  // Run `run` of `tunnel`, recording into `store`. `view_changed` is told after every change of
  // the tunnel's view that this run makes.
  TrafficRecorder(std::shared_ptr<ExchangeStore> store, std::shared_ptr<TunnelRecord> tunnel, uint64_t run,
                  std::function<void()> view_changed);

  std::shared_ptr<tunnel::StreamTap> OpenStream(const tunnel::ControlMessage& message,
                                                std::string_view local_addr,
                                                std::string_view remote_addr) override;
  void StateChanged(tunnel::ClientState state) override;

  void SetRegistration(std::string subdomain, std::string hostname);
  void RegistrationRefreshed(const Error& error);

  const std::string& Name() const { return tunnel_->name; }
  ExchangeStore& Store() { return *store_; }
  const ExchangeStore& Store() const { return *store_; }
  TrafficCounters& Counters() { return tunnel_->counters; }
  const TrafficCounters& Counters() const { return tunnel_->counters; }
  const TunnelView& Tunnel() const { return tunnel_->view; }
  // Whether this run's states are the tunnel's view.
  bool Current() const { return run_ == tunnel_->current_run; }

 private:
  void ViewChanged();

  std::shared_ptr<ExchangeStore> store_;
  std::shared_ptr<TunnelRecord> tunnel_;
  uint64_t run_;
  std::function<void()> view_changed_;
  bool connected_once_ = false;
};

}  // namespace pravellix::inspect
