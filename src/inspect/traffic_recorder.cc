#include "inspect/traffic_recorder.h"

#include <vector>

#include "inspect/stream_recorder.h"

namespace pravellix::inspect {

std::shared_ptr<tunnel::StreamTap> TrafficRecorder::OpenStream(const tunnel::ControlMessage& message,
                                                               std::string_view local_addr,
                                                               std::string_view remote_addr) {
  switch (message.Protocol) {
    case tunnel::kProtocolHTTP:
      ++counters_.streams_http;
      break;
    case tunnel::kProtocolTCP:
      ++counters_.streams_tcp;
      break;
    case tunnel::kProtocolWebSocket:
      ++counters_.streams_websocket;
      break;
    default:
      return nullptr;
  }
  return std::make_shared<StreamRecorder>(shared_from_this(), message.Protocol, std::string(local_addr),
                                          std::string(remote_addr));
}

void TrafficRecorder::StateChanged(tunnel::ClientState state) {
  if (state == tunnel::ClientState::ClientConnecting) {
    // Every attempt after the first is a reconnect.
    if (connected_once_) ++counters_.reconnects;
    connected_once_ = true;
  }
  tunnel_.state = state;
  TunnelChanged();
}

void TrafficRecorder::SetRegistration(std::string subdomain, std::string hostname) {
  tunnel_.subdomain = std::move(subdomain);
  tunnel_.hostname = std::move(hostname);
  TunnelChanged();
}

void TrafficRecorder::RegistrationRefreshed(const Error& error) {
  if (error) ++counters_.refresh_failures;
}

int TrafficRecorder::SubscribeTunnel(std::function<void()> listener) {
  const int token = next_listener_++;
  tunnel_listeners_.emplace(token, std::move(listener));
  return token;
}

void TrafficRecorder::UnsubscribeTunnel(int token) {
  tunnel_listeners_.erase(token);
}

void TrafficRecorder::TunnelChanged() {
  std::vector<std::function<void()>> current;
  for (auto& [token, listener] : tunnel_listeners_) current.push_back(listener);
  for (auto& listener : current) listener();
}

}  // namespace pravellix::inspect
