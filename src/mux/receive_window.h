// How large one stream's receive window is, and when it grows.
//
// Every stream starts with the window the protocol fixes and, as long as nothing below applies,
// each window update restores exactly that window. On a long link that window, not the reader,
// holds a stream back: one window per round trip. So, at a window update, the window grows (it
// doubles, up to a ceiling) when all of these hold:
//   - the session's round trip is known and at least kMinRoundTrip: below that the fixed window
//     already carries more than a gigabit per second, so loopback and LAN sessions never grow;
//   - the half window this update gives back was read within two round trips of the last update,
//     that is, a whole window per about two round trips;
//   - the reader waited for data since the last update: its buffer ran dry, so the data, not the
//     reader, was late. A reader that does not keep up always finds data waiting and never grows.
// Grown window beyond the initial one is taken from a budget shared by the session's streams, so
// that memory stays bounded whatever the peer does; at the budget, windows stop growing. A window
// whose half took more than eight round trips to be read shrinks by half (down to the initial
// window) and gives the budget back.
//
// Contract: used from the session's loop only; the budget outlives every window drawn from it.
#pragma once

#include <chrono>
#include <cstdint>

namespace pravellix::mux {

// Window granted beyond the initial windows, shared by the streams of one session.
class WindowBudget {
 public:
  explicit WindowBudget(uint64_t bytes) : left_(bytes) {}
  // Up to `wanted` bytes of budget; what was taken.
  uint32_t Take(uint32_t wanted) {
    const uint32_t taken = wanted < left_ ? wanted : static_cast<uint32_t>(left_);
    left_ -= taken;
    return taken;
  }
  void Give(uint32_t bytes) { left_ += bytes; }
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kMinRoundTrip = std::chrono::milliseconds(1);

  // `base`: the window every update restores while nothing grows it; `ceiling`: the largest it may
  // grow to (at or below `base`: it never grows).
  ReceiveWindow(uint32_t base, uint32_t ceiling, WindowBudget& budget, Clock::time_point now)
      : base_(base), ceiling_(ceiling), size_(base), budget_(budget), last_update_(now) {}
  ~ReceiveWindow() { budget_.Give(size_ - base_); }
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  uint32_t size() const { return size_; }
  // A read found nothing to take and waits for data.
  void ReaderWaited() { reader_waited_ = true; }
  // A window update giving back about half the window goes out at `now`: the window's size from
  // now on. `round_trip` is the session's (zero: not known yet).
  uint32_t Update(Clock::time_point now, std::chrono::nanoseconds round_trip);

 private:
  const uint32_t base_;
  const uint32_t ceiling_;
  uint32_t size_;
  WindowBudget& budget_;
  Clock::time_point last_update_;
  bool reader_waited_ = false;
};

}  // namespace pravellix::mux
