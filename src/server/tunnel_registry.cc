/*
 * Holds the current tunnel of each project in a map: registering swaps the entry, closes the
 * displaced tunnel, then starts the new one, whose end callback removes its own entry.
 */
#include "server/tunnel_registry.h"

#include <vector>

namespace pravellix::server {

void TunnelRegistry::Register(const std::shared_ptr<Tunnel>& tunnel) {
  int id = tunnel->project().id;
  std::shared_ptr<Tunnel> previous = std::move(tunnels_[id]);
  tunnels_[id] = tunnel;
  if (previous) previous->Close();  // its on_gone sees it is no longer current and leaves the map alone
  tunnel->Start([this, id](Tunnel* gone) {
    auto it = tunnels_.find(id);
    if (it != tunnels_.end() && it->second.get() == gone) tunnels_.erase(it);
  });
}

std::shared_ptr<Tunnel> TunnelRegistry::Find(int project_id) const {
  auto it = tunnels_.find(project_id);
  if (it == tunnels_.end() || it->second->IsClosed()) return nullptr;
  return it->second;
}

void TunnelRegistry::CloseAll() {
  // Closing goes through a copy, because an end callback running inside Close would erase from
  // tunnels_ under the loop.
  std::vector<std::shared_ptr<Tunnel>> all;
  for (auto& [id, tunnel] : tunnels_) all.push_back(tunnel);
  for (auto& tunnel : all) tunnel->Close();
  tunnels_.clear();
}

}  // namespace pravellix::server
