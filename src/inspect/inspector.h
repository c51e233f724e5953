// The local traffic inspector as the commands run it: switched on by PRAVELLIX_INSPECT
// ("host:port" on loopback), with PRAVELLIX_INSPECT_EXCHANGES (exchanges kept, default 1000) and
// PRAVELLIX_INSPECT_BODY_BYTES (preview bytes per body, default 65536). Unset, nothing of it exists.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "inspect/exchange_store.h"
#include "inspect/inspect_server.h"
#include "inspect/inspected_tunnels.h"
#include "inspect/traffic_recorder.h"

namespace pravellix::inspect {

struct InspectorSettings {
  boost::asio::ip::tcp::endpoint listen;
  StoreSettings store;
};

// The settings from the environment: nothing when PRAVELLIX_INSPECT is unset or empty, an error
// when any of the three is invalid.
std::pair<std::optional<InspectorSettings>, Error> InspectorSettingsFromEnvironment();

// One inspector for any number of named tunnels, which come and go while it runs.
struct Inspector {
  std::shared_ptr<InspectedTunnels> tunnels;
  std::shared_ptr<InspectServer> server;
  std::string url;  // "http://127.0.0.1:PORT/"

  // See InspectedTunnels::AddTunnel: the tap for the tunnel `name`'s client (ClientConfig::Tap)
  // with the hooks for its registration and refresh; replays of its requests go to `local_addr`.
  std::shared_ptr<TrafficRecorder> AddTunnel(std::string name, std::string local_addr) const {
    return tunnels->AddTunnel(std::move(name), std::move(local_addr));
  }
  // See InspectedTunnels::RemoveTunnel: the tunnel has stopped.
  void RemoveTunnel(const std::string& name) const { tunnels->RemoveTunnel(name); }
};

// Listens and starts serving, with no tunnel yet. Logs one line with the page's address.
std::pair<Inspector, Error> StartInspector(boost::asio::any_io_executor executor,
                                           const InspectorSettings& settings);

}  // namespace pravellix::inspect
