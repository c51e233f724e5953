/*
 * Renders counters, client states and store totals as one text, built afresh from the live records
 * on each call. The counter families come from a fixed table that pairs label text with a pointer
 * to a TrafficCounters member, so one pair of loops prints them all. The gauges follow, written
 * out by hand because their values do not come from those counters.
 */
#include "inspect/metrics.h"

#include <fmt/format.h>

#include <vector>

namespace pravellix::inspect {

namespace {

// The two header lines go once before a family's samples, even when no tunnel is running and no
// sample follows.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// One series of a counter family: its labels besides `tunnel` ("" for none) and its counter.
struct CounterSeries {
  // Already in its final form, quotes included: it goes into the output without escaping.
  const char* labels;
  // A pointer to a member, not a value: it is applied to each tunnel's own counters when the text
  // is made.
  uint64_t TrafficCounters::*counter;
};

struct CounterFamily {
  const char* name;
  const char* help;
  std::vector<CounterSeries> series;
};

// Built once, on the first call, and shared by reference afterwards. A new counter needs only an
// entry here to be printed.
const std::vector<CounterFamily>& CounterFamilies() {
  static const std::vector<CounterFamily> families = {
      {"pravellix_streams_forwarded_total",
       "Streams forwarded to the local service, by protocol.",
       {{"protocol=\"http\"", &TrafficCounters::streams_http},
        {"protocol=\"tcp\"", &TrafficCounters::streams_tcp},
        {"protocol=\"websocket\"", &TrafficCounters::streams_websocket}}},
      {"pravellix_forwarded_bytes_total",
       "Bytes relayed, by direction.",
       {{"direction=\"to_local\"", &TrafficCounters::bytes_to_local},
        {"direction=\"from_local\"", &TrafficCounters::bytes_from_local}}},
      {"pravellix_local_dial_failures_total",
       "Connections to the local service that failed.",
       {{"", &TrafficCounters::local_dial_failures}}},
      {"pravellix_reconnects_total",
       "Connection attempts to the tunnel server after the first.",
       {{"", &TrafficCounters::reconnects}}},
      {"pravellix_registration_refresh_failures_total",
       "Registration updates at the service that failed.",
       {{"", &TrafficCounters::refresh_failures}}},
  };
  return families;
}

// The labels of a tunnel's series: `tunnel` first, then `more` when there are any.
std::string Labels(const std::string& tunnel_label, std::string_view more) {
  // In a format string a doubled brace stands for a literal one. With tunnel="web" and
  // protocol="http" the result is {tunnel="web",protocol="http"}; with no further labels it is
  // {tunnel="web"}, without a stray comma.
  return more.empty() ? fmt::format("{{{}}}", tunnel_label) : fmt::format("{{{},{}}}", tunnel_label, more);
}

}  // namespace

// Works in a single pass, so a backslash added by an escape is never escaped again: a"b becomes
// a\"b.
std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MetricsText(const InspectedTunnels& tunnels) {
  // Each tunnel's label, made once: tunnels by name, as the list keeps them.
  std::vector<std::pair<std::string, const TunnelRecord*>> running;
  for (const auto& [name, record] : tunnels.Running())
    running.emplace_back(fmt::format("tunnel=\"{}\"", LabelValue(name)), record.get());

  std::string out;
  for (const CounterFamily& family : CounterFamilies()) {
    Family(out, family.name, "counter", family.help);
    // Tunnels are the inner loop because the format wants all samples of a family together under
    // its header.
    for (const auto& [label, record] : running) {
      for (const CounterSeries& series : family.series) {
        out += fmt::format("{}{} {}\n", family.name, Labels(label, series.labels),
                           record->counters.*series.counter);
      }
    }
  }
  Family(out, "pravellix_tunnel_state", "gauge", "The tunnel client's current state (1 for the current one).");
  for (const auto& [label, record] : running) {
    // Prints a line for every state, 0 for those that are not current, so a state that was left
    // drops to 0 instead of vanishing. This relies on the enum running without gaps from 0 to
    // ClientClosed as its last value.
    for (uint32_t s = 0; s <= static_cast<uint32_t>(tunnel::ClientState::ClientClosed); ++s) {
      const auto state = static_cast<tunnel::ClientState>(s);
      out += fmt::format("pravellix_tunnel_state{} {}\n",
                         Labels(label, fmt::format("state=\"{}\"", tunnel::ClientStateName(state))),
                         state == record->view.state ? 1 : 0);
    }
  }
  const ExchangeStore& store = tunnels.Store();
  Family(out, "pravellix_inspector_exchanges", "gauge", "Exchanges the inspector holds.");
  out += fmt::format("pravellix_inspector_exchanges {}\n", store.All().size());
  Family(out, "pravellix_inspector_preview_bytes", "gauge", "Bytes of body previews the inspector holds.");
  out += fmt::format("pravellix_inspector_preview_bytes {}\n", store.PreviewBytes());
  Family(out, "pravellix_inspector_kept_bytes", "gauge",
         "Bytes the inspector holds for its exchanges: heads, fields, previews, decodings.");
  out += fmt::format("pravellix_inspector_kept_bytes {}\n", store.KeptBytes());
  return out;
}

}  // namespace pravellix::inspect
