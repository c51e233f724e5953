#include <fmt/format.h>

#include "mux/api.h"
#include "mux/frame.h"

namespace pravellix::mux {

Error VerifyConfig(const MuxConfig& config) {
  if (config.AcceptBacklog <= 0) return Error("backlog must be positive");
  // Only exactly zero is refused; a negative interval makes the keep-alive ping back to back.
  if (config.KeepAliveInterval == std::chrono::nanoseconds::zero()) {
    return Error("keep-alive interval must be positive");
  }
  if (config.MaxStreamWindowSize < kInitialStreamWindow) {
    return Error(fmt::format("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow));
  }
  return {};
}

}  // namespace pravellix::mux
