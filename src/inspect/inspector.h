// The local traffic inspector as the `tunnel` command runs it: switched on by PRAVELLIX_INSPECT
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
#include "inspect/traffic_recorder.h"

namespace pravellix::inspect {

struct InspectorSettings {
  boost::asio::ip::tcp::endpoint listen;
  StoreSettings store;
};

// The settings from the environment: nothing when PRAVELLIX_INSPECT is unset or empty, an error
// when any of the three is invalid.
std::pair<std::optional<InspectorSettings>, Error> InspectorSettingsFromEnvironment();

struct Inspector {
  std::shared_ptr<TrafficRecorder> recorder;
  std::shared_ptr<InspectServer> server;
  std::string url;  // "http://127.0.0.1:PORT/"
};

// Listens and starts serving; replays go to `local_addr`. Logs one line with the page's address.
std::pair<Inspector, Error> StartInspector(boost::asio::any_io_executor executor,
                                           const InspectorSettings& settings, std::string local_addr);

}  // namespace pravellix::inspect
