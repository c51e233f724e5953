// How large one stream's receive window is, when it grows, and when an update is due.
//
// Every stream starts with the window the protocol fixes and, as long as nothing below applies,
// each window update restores exactly that window once half of it was read. On a long link that
// window, not the reader, holds a stream back: one window per round trip. So, at a window update,
// the window grows eightfold (up to a ceiling) when all of these hold:
//   - the session's round trip is known and at least kMinRoundTrip: below that the fixed window
//     already carries 400 Mbit/s and more, and a measured round trip of a few milliseconds on
//     loopback or a LAN is the machine's own delay (a busy or instrumented process answering
//     late), not the link's; such sessions never grow;
//   - the bytes read since the last update came at least as fast as half a window per round trip
//     (a whole window within about two round trips; at the fixed window's half-window updates:
//     the half read within one round trip of the previous update);
//   - the reader keeps up: it waited for data since the last update, or what is left in its buffer
//     is less than one update's worth (the rest of a burst that came all at once). A reader that
//     does not keep up always has data waiting, and its window never grows.
// Growth stops by itself once the window is larger than twice what the link carries in a round
// trip: then the window no longer limits, and the bytes come slower than the rule asks.
// A grown window is given back in smaller steps (a thirty-second of it, at least a quarter of the
// fixed window), so that the sender is never left waiting on half of a large window, and so that
// what is left of the first window's burst, once the window grew, makes the next update (and the
// next growth) come at once instead of a round trip later.
// Grown window beyond the initial one is taken from a budget shared by the session's streams, so
// that memory stays bounded whatever the peer does; at the budget, windows stop growing. A window
// read eight times slower than the growth rule asks, over more than two round trips, shrinks by
// half (down to the initial window) and gives the budget back.
//
// Contract: used from the session's loop only; the budget outlives every window drawn from it.
#pragma once

#include <algorithm>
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
  static constexpr std::chrono::nanoseconds kMinRoundTrip = std::chrono::milliseconds(5);
  static constexpr uint32_t kGrowth = 8;

  // `base`: the window every update restores while nothing grows it; `ceiling`: the largest it may
  // grow to (at or below `base`: it never grows).
  ReceiveWindow(uint32_t base, uint32_t ceiling, WindowBudget& budget, Clock::time_point now)
      : base_(base), ceiling_(ceiling), size_(base), budget_(budget), last_update_(now) {}
  ~ReceiveWindow() { budget_.Give(size_ - base_); }
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  uint32_t size() const { return size_; }
  // How much of the window must have been read before an update goes out.
  uint32_t UpdateThreshold() const { return size_ > base_ ? std::max(base_ / 4, size_ / 32) : size_ / 2; }
  // A read found nothing to take and waits for data.
  void ReaderWaited() { reader_waited_ = true; }
  // A window update goes out at `now`, `read` bytes after the last one, with `buffered` bytes still
  // unread: the window's size from now on. `round_trip` is the session's (zero: not known yet).
  uint32_t Update(Clock::time_point now, uint64_t read, uint64_t buffered, std::chrono::nanoseconds round_trip);

 private:
  const uint32_t base_;
  const uint32_t ceiling_;
  uint32_t size_;
  WindowBudget& budget_;
  Clock::time_point last_update_;
  bool reader_waited_ = false;
};

}  // namespace pravellix::mux
