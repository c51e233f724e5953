// Keeps a kind of log line that outsiders can cause from flooding the log: at most one line a
// period (a second unless told otherwise), and the count of the lines held back since the last
// one that went out, for that line to say. One object per kind of line, used on one event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace pravellix {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  // Whether a line may go out at `now`: nothing when it is held back; otherwise how many lines
  // were held back since the last one that went out.
  std::optional<size_t> Pass(Clock::time_point now = Clock::now()) {
    if (last_ && now - *last_ < period_) {
      ++held_back_;
      return std::nullopt;
    }
    last_ = now;
    const size_t held_back = held_back_;
    held_back_ = 0;
    return held_back;
  }

  // The usual ending of such a line: nothing, or " (N more since the last line)".
  static std::string MoreSinceLastLine(size_t held_back) {
    return held_back > 0 ? " (" + std::to_string(held_back) + " more since the last line)" : std::string();
  }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> last_;
  size_t held_back_ = 0;
};

}  // namespace pravellix
