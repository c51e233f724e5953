/*
 * Draws each wait around current_ and then enlarges it for the next call; only Reset, which the
 * constructor also runs, brings back the initial interval.
 */
#include "tunnel/reconnect_schedule.h"

#include <cstdint>
#include <memory>
#include <random>

namespace pravellix::tunnel {

ReconnectSchedule::ReconnectSchedule(ReconnectSettings settings, RandomSource random)
    : settings_(settings), random_(std::move(random)) {
  if (!random_) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    // The engine is shared, so copies of the schedule draw from one sequence.
    random_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  Reset();
}

void ReconnectSchedule::Reset() {
  current_ = settings_.initial_interval;
  reset_at_ = Clock::now();
}

std::chrono::nanoseconds ReconnectSchedule::NextWait() {
  if (settings_.max_elapsed_time.count() != 0 && Clock::now() - reset_at_ > settings_.max_elapsed_time) {
    return Stop;
  }
  // Computed in floating point over nanoseconds and truncated, so the figures are reproducible.
  const double c = static_cast<double>(current_.count());
  const double delta = settings_.randomization_factor * c;
  const double low = c - delta;
  const double high = c + delta;
  double r = random_();
  if (!(r >= 0.0) || r >= 1.0) r = 0.0;  // a broken source must not stretch the wait
  // The added 1 offsets the truncation: 500 ms at factor 0.5 gives 250 ms to 750 ms, both ends
  // included.
  const auto wait = static_cast<int64_t>(low + r * (high - low + 1));

  const double max = static_cast<double>(settings_.max_interval.count());
  // Comparing before multiplying keeps the product below the maximum: with 60 s and 1.5, 40 s or
  // more goes straight to 60 s.
  if (c >= max / settings_.multiplier) {
    current_ = settings_.max_interval;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<int64_t>(c * settings_.multiplier));
  }
  return std::chrono::nanoseconds(wait);
}

}  // namespace pravellix::tunnel
