#include "mux/receive_window.h"

#include <algorithm>
#include <cstdint>

namespace pravellix::mux {

uint32_t ReceiveWindow::Update(Clock::time_point now, uint64_t read, uint64_t buffered,
                              std::chrono::nanoseconds round_trip) {
  const double took = std::chrono::duration<double>(now - last_update_).count();
  const double rtt = std::chrono::duration<double>(round_trip).count();
  const bool keeps_up = reader_waited_ || buffered < UpdateThreshold();
  last_update_ = now;
  reader_waited_ = false;
  if (ceiling_ <= base_ || round_trip < kMinRoundTrip) return size_;
  // `read` bytes in `took` seconds, against the pace of half a window per round trip.
  const double pace = static_cast<double>(read) * 2 * rtt;
  const double needed = static_cast<double>(size_) * took;
  if (keeps_up && pace >= needed && size_ < ceiling_) {
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{size_} * kGrowth, ceiling_) - size_);
    size_ += budget_.Take(wanted);
  } else if (took > 2 * rtt && pace * 8 < needed && size_ > base_) {
    // Slower than an eighth of the pace of growth, over more than the round trip that data granted
    // just now takes to arrive.
    const uint32_t smaller = std::max(base_, size_ / 2);
    budget_.Give(size_ - smaller);
    size_ = smaller;
  }
  return size_;
}

}  // namespace pravellix::mux
