/*
 * Turns the hooks of one tunnel run into shared counters, view changes and a recorder for each
 * HTTP, TCP or WebSocket stream. Counting does not depend on which run is current, while the view
 * changes, and its callback runs, only for the current one.
 */
#include "inspect/traffic_recorder.h"

#include "inspect/stream_recorder.h"

namespace pravellix::inspect {

namespace {

std::shared_ptr<TunnelRecord> DefaultTunnel() {
  auto record = std::make_shared<TunnelRecord>();
  record->name = "default";
  // Equals the run number the one-argument constructor passes, so Current() holds; left at 0, its
  // view updates would be dropped.
  record->current_run = 1;
  return record;
}

}  // namespace

TrafficRecorder::TrafficRecorder(StoreSettings settings)
    : TrafficRecorder(std::make_shared<ExchangeStore>(settings), DefaultTunnel(), 1, nullptr) {}

TrafficRecorder::TrafficRecorder(std::shared_ptr<ExchangeStore> store, std::shared_ptr<TunnelRecord> tunnel,
                                 uint64_t run, std::function<void()> view_changed)
    : store_(std::move(store)), tunnel_(std::move(tunnel)), run_(run), view_changed_(std::move(view_changed)) {}

std::shared_ptr<tunnel::StreamTap> TrafficRecorder::OpenStream(const tunnel::ControlMessage& message,
                                                               std::string_view local_addr,
                                                               std::string_view remote_addr) {
  TrafficCounters& counters = Counters();
  switch (message.Protocol) {
    case tunnel::kProtocolHTTP:
      ++counters.streams_http;
      break;
    case tunnel::kProtocolTCP:
      ++counters.streams_tcp;
      break;
    case tunnel::kProtocolWebSocket:
      ++counters.streams_websocket;
      break;
    default:
      return nullptr;
  }
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns this recorder.
  return std::make_shared<StreamRecorder>(shared_from_this(), message.Protocol, std::string(local_addr),
                                          std::string(remote_addr));
}

void TrafficRecorder::StateChanged(tunnel::ClientState state) {
  if (state == tunnel::ClientState::ClientConnecting) {
    // Every attempt of this run after its first is a reconnect.
    if (connected_once_) ++Counters().reconnects;
    connected_once_ = true;
  }
  // Checked after the counting, so a replaced run still adds its reconnects: three
  // ClientConnecting reports in one run add two.
  if (!Current()) return;
  tunnel_->view.state = state;
  ViewChanged();
}

void TrafficRecorder::SetRegistration(std::string subdomain, std::string hostname) {
  if (!Current()) return;
  tunnel_->view.subdomain = std::move(subdomain);
  tunnel_->view.hostname = std::move(hostname);
  ViewChanged();
}

void TrafficRecorder::RegistrationRefreshed(const Error& error) {
  if (error) ++Counters().refresh_failures;
}

void TrafficRecorder::ViewChanged() {
  // Empty for a recorder built with settings alone; calling it then would throw
  // std::bad_function_call.
  if (view_changed_) view_changed_();
}

}  // namespace pravellix::inspect
