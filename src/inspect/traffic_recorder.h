// The inspector's side of the tunnel: it receives the tunnel's hooks (streams, state changes),
// records exchanges into the store and keeps the counters that /metrics shows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

class TrafficRecorder : public tunnel::TrafficTap, public std::enable_shared_from_this<TrafficRecorder> {
 public:
  explicit TrafficRecorder(StoreSettings settings = {}) : store_(settings) {}

  std::shared_ptr<tunnel::StreamTap> OpenStream(const tunnel::ControlMessage& message,
                                                std::string_view local_addr,
                                                std::string_view remote_addr) override;
  void StateChanged(tunnel::ClientState state) override;

  void SetRegistration(std::string subdomain, std::string hostname);
  void RegistrationRefreshed(const Error& error);

  ExchangeStore& Store() { return store_; }
  const ExchangeStore& Store() const { return store_; }
  TrafficCounters& Counters() { return counters_; }
  const TrafficCounters& Counters() const { return counters_; }
  const TunnelView& Tunnel() const { return tunnel_; }

  // Told after every change of the tunnel view (state, subdomain).
  int SubscribeTunnel(std::function<void()> listener);
  void UnsubscribeTunnel(int token);

 private:
  void TunnelChanged();

  ExchangeStore store_;
  TrafficCounters counters_;
  TunnelView tunnel_;
  bool connected_once_ = false;
  std::map<int, std::function<void()>> tunnel_listeners_;
  int next_listener_ = 1;
};

}  // namespace pravellix::inspect
