/*
 * Keeps the list of running tunnels and tells subscribers when it changes. AddTunnel ties a
 * recorder to the tunnel's record, the shared store and a run number; the recorder reports back
 * through Changed, which calls the listeners.
 */
#include "inspect/inspected_tunnels.h"

#include <vector>

namespace pravellix::inspect {

InspectedTunnels::InspectedTunnels(StoreSettings settings) : store_(std::make_shared<ExchangeStore>(settings)) {}

std::shared_ptr<TrafficRecorder> InspectedTunnels::AddTunnel(std::string name, std::string local_addr) {
  std::shared_ptr<TunnelRecord>& record = running_[name];
  // The lookup leaves a null record only for a new name; a known name keeps its record and
  // counters.
  if (!record) {
    record = std::make_shared<TunnelRecord>();
    record->name = name;
  }
  record->local_addr = std::move(local_addr);
  // Run numbers are never reused, so that no earlier run of any tunnel is current again.
  record->current_run = ++last_run_;
  // The callback holds the list weakly, so a recorder that outlives the list tells nobody.
  auto recorder = std::make_shared<TrafficRecorder>(
      store_, record, record->current_run, [weak = weak_from_this(), name] {
        if (auto self = weak.lock()) self->Changed(name);
      });
  Changed(name);
  return recorder;
}

void InspectedTunnels::RemoveTunnel(const std::string& name) {
  auto found = running_.find(name);
  if (found == running_.end()) return;
  // Runs count from 1, so 0 matches no recorder, even one its client still holds.
  found->second->current_run = 0;
  running_.erase(found);
  // Told after the erase, so a listener that calls Find gets null.
  Changed(name);
}

const TunnelRecord* InspectedTunnels::Find(std::string_view name) const {
  auto found = running_.find(name);
  return found == running_.end() ? nullptr : found->second.get();
}

int InspectedTunnels::Subscribe(Listener listener) {
  const int token = next_listener_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void InspectedTunnels::Unsubscribe(int token) {
  listeners_.erase(token);
}

void InspectedTunnels::Changed(const std::string& name) {
  // A listener may unsubscribe (its connection failed) while being told.
  std::vector<Listener> current;
  current.reserve(listeners_.size());
  for (auto& [token, listener] : listeners_) current.push_back(listener);
  // A listener removed earlier in this round is still called once.
  for (auto& listener : current) listener(name);
}

}  // namespace pravellix::inspect
