// A kind of log line that a flood of like events would repeat without end goes out at most once a
// second; the lines held back in between are counted, and the next line that goes out says how
// many it stands for. One object per kind of line, used on one event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace pravellix {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // Whether a line may go out at `now`. When it may, the text to end it with: empty, or
  // " (N more since the last line)" for the N lines held back since the last that went out.
  std::optional<std::string> Pass(Clock::time_point now = Clock::now()) {
    if (last_ && now - *last_ < kInterval) {
      ++held_back_;
      return std::nullopt;
    }
    last_ = now;
    std::string more = held_back_ > 0 ? " (" + std::to_string(held_back_) + " more since the last line)" : "";
    held_back_ = 0;
    return more;
  }

 private:
  std::optional<Clock::time_point> last_;
  size_t held_back_ = 0;
};

}  // namespace pravellix
