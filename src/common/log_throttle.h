// Keeps a kind of log line that outsiders can cause from flooding the log: at most one line a
// period (a second unless told otherwise), and the count of the lines held back since the last
// one that went out, for that line to say. One object per kind of line, used on one event loop.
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
  static std::string MoreSinceLastLine(size_t held_back) { return MoreSince(held_back, kMoreSinceLastLine); }

  // An ending in a line's own words: nothing when no line was held back, otherwise `format` with
  // the count in place of its "{}".
  static std::string MoreSince(size_t held_back, std::string_view format) {
    if (held_back == 0) return {};
    std::string text(format);
    const size_t at = text.find("{}");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(held_back));
    return text;
  }
  static constexpr std::string_view kMoreSinceLastLine = " ({} more since the last line)";

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> last_;
  size_t held_back_ = 0;
};

}  // namespace pravellix
