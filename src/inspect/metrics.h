// /metrics: the tunnels' counters and states in the Prometheus text format (version 0.0.4). Every
// series of a tunnel carries its name as the label `tunnel`; the inspector's own series (what the
// store holds) carry none.
#pragma once

#include <string>
#include <string_view>

#include "inspect/inspected_tunnels.h"

namespace pravellix::inspect {

std::string MetricsText(const InspectedTunnels& tunnels);

// `text` as a label value in the text format: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text);

}  // namespace pravellix::inspect
