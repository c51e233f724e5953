// Keeps a kind of log line that outsiders can cause from flooding the log: at most one line a
// period, and the next line that goes out says how many were held back since the last one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pravellix {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  // The line to write now for `text`, or nothing when it is held back.
  std::optional<std::string> Pass(std::string_view text, Clock::time_point now = Clock::now()) {
    if (said_once_ && now - last_ < period_) {
      ++held_back_;
      return std::nullopt;
    }
    said_once_ = true;
    last_ = now;
    std::string line(text);
    if (held_back_ > 0) line += " (and " + std::to_string(held_back_) + " more since the last such line)";
    held_back_ = 0;
    return line;
  }

 private:
  Clock::duration period_;
  Clock::time_point last_{};
  bool said_once_ = false;
  size_t held_back_ = 0;
};

}  // namespace pravellix
