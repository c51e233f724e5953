// /metrics: the tunnel's counters in the Prometheus text format (version 0.0.4).
#pragma once

#include <string>

#include "inspect/traffic_recorder.h"

namespace pravellix::inspect {

std::string MetricsText(const TrafficRecorder& recorder);

}  // namespace pravellix::inspect
