#include "mux/receive_window.h"

#include <algorithm>

namespace pravellix::mux {

uint32_t ReceiveWindow::Update(Clock::time_point now, std::chrono::nanoseconds round_trip) {
  const auto took = now - last_update_;
  const bool waited = reader_waited_;
  last_update_ = now;
  reader_waited_ = false;
  if (ceiling_ <= base_ || round_trip < kMinRoundTrip) return size_;
  if (took <= 2 * round_trip && waited && size_ < ceiling_) {
    const uint32_t wanted = std::min<uint64_t>(uint64_t{size_} * 2, ceiling_) - size_;
    size_ += budget_.Take(wanted);
  } else if (took > 8 * round_trip && size_ > base_) {
    const uint32_t smaller = std::max(base_, size_ / 2);
    budget_.Give(size_ - smaller);
    size_ = smaller;
  }
  return size_;
}

}  // namespace pravellix::mux
