#include "inspect/metrics.h"

#include <fmt/format.h>

namespace pravellix::inspect {

namespace {

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string MetricsText(const TrafficRecorder& recorder) {
  const TrafficCounters& c = recorder.Counters();
  std::string out;
  Family(out, "pravellix_streams_forwarded_total", "counter",
         "Streams forwarded to the local service, by protocol.");
  out += fmt::format("pravellix_streams_forwarded_total{{protocol=\"http\"}} {}\n", c.streams_http);
  out += fmt::format("pravellix_streams_forwarded_total{{protocol=\"tcp\"}} {}\n", c.streams_tcp);
  out += fmt::format("pravellix_streams_forwarded_total{{protocol=\"websocket\"}} {}\n", c.streams_websocket);
  Family(out, "pravellix_forwarded_bytes_total", "counter", "Bytes relayed, by direction.");
  out += fmt::format("pravellix_forwarded_bytes_total{{direction=\"to_local\"}} {}\n", c.bytes_to_local);
  out += fmt::format("pravellix_forwarded_bytes_total{{direction=\"from_local\"}} {}\n", c.bytes_from_local);
  Family(out, "pravellix_local_dial_failures_total", "counter",
         "Connections to the local service that failed.");
  out += fmt::format("pravellix_local_dial_failures_total {}\n", c.local_dial_failures);
  Family(out, "pravellix_reconnects_total", "counter",
         "Connection attempts to the tunnel server after the first.");
  out += fmt::format("pravellix_reconnects_total {}\n", c.reconnects);
  Family(out, "pravellix_registration_refresh_failures_total", "counter",
         "Registration updates at the service that failed.");
  out += fmt::format("pravellix_registration_refresh_failures_total {}\n", c.refresh_failures);
  Family(out, "pravellix_tunnel_state", "gauge",
         "The tunnel client's current state (1 for the current one).");
  for (uint32_t s = 0; s <= static_cast<uint32_t>(tunnel::ClientState::ClientClosed); ++s) {
    const auto state = static_cast<tunnel::ClientState>(s);
    out += fmt::format("pravellix_tunnel_state{{state=\"{}\"}} {}\n", tunnel::ClientStateName(state),
                       state == recorder.Tunnel().state ? 1 : 0);
  }
  Family(out, "pravellix_inspector_exchanges", "gauge", "Exchanges the inspector holds.");
  out += fmt::format("pravellix_inspector_exchanges {}\n", recorder.Store().All().size());
  Family(out, "pravellix_inspector_preview_bytes", "gauge", "Bytes of body previews the inspector holds.");
  out += fmt::format("pravellix_inspector_preview_bytes {}\n", recorder.Store().PreviewBytes());
  Family(out, "pravellix_inspector_kept_bytes", "gauge",
         "Bytes the inspector holds for its exchanges: heads, fields, previews, decodings.");
  out += fmt::format("pravellix_inspector_kept_bytes {}\n", recorder.Store().KeptBytes());
  return out;
}

}  // namespace pravellix::inspect
