// The live tunnel of each project. A newer tunnel for a project replaces (and closes) the older.
#pragma once

#include <map>
#include <memory>

#include "server/tunnel.h"

namespace pravellix::server {

class TunnelRegistry {
 public:
  // Makes `tunnel` the project's tunnel, closing the one it replaces, and starts it.
  void Register(const std::shared_ptr<Tunnel>& tunnel);
  // The project's live tunnel, or null.
  std::shared_ptr<Tunnel> Find(int project_id) const;
  // Closes every tunnel (at shutdown).
  void CloseAll();

 private:
  std::map<int, std::shared_ptr<Tunnel>> tunnels_;
};

}  // namespace pravellix::server
