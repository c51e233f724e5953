// The wait before each reconnection: an exponential back-off with random spread that, with the
// client's settings, never gives up. Each wait is drawn uniformly from [c - f*c, c + f*c] around
// the current interval c, after which c grows by the multiplier (truncated to whole nanoseconds)
// up to the maximum interval. Waits themselves may exceed the maximum interval by the spread.
#pragma once

#include <chrono>
#include <functional>

namespace pravellix::tunnel {

struct ReconnectSettings {
  std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(500);
  double randomization_factor = 0.5;
  double multiplier = 1.5;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(60);
  // Zero: never give up. Otherwise NextWait reports Stop once this much time has passed since
  // the last reset.
  std::chrono::nanoseconds max_elapsed_time{0};
};

class ReconnectSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // Uniform in [0, 1).
  using RandomSource = std::function<double()>;

  static constexpr std::chrono::nanoseconds Stop{-1};

  // An empty `random` uses a generator seeded from the system's entropy source.
  explicit ReconnectSchedule(ReconnectSettings settings = {}, RandomSource random = {});

  // The interval starts over and the elapsed time is measured from now.
  void Reset();
  // The next wait, or Stop when the maximum elapsed time has passed.
  std::chrono::nanoseconds NextWait();
  std::chrono::nanoseconds CurrentInterval() const { return current_; }
  const ReconnectSettings& Settings() const { return settings_; }

 private:
  ReconnectSettings settings_;
  RandomSource random_;
  std::chrono::nanoseconds current_;
  Clock::time_point reset_at_;
};

}  // namespace pravellix::tunnel
