// Waiting on the single-threaded event loop without threads or locks: the base of every other
// waiting tool here (Event, WaitGroup, AsyncMutex).
//
// A WaitList is a set of suspended coroutines that something may wake ("the send window grew",
// "the session ended"). A waiter always re-checks its condition after waking, so a wake-up is
// only a hint and spurious ones are harmless. Because the loop runs one coroutine at a time, a
// condition checked just before WaitOn cannot change before the waiter is registered: no wake-up
// is lost.
//
// Contract: the list and its waiters live on one loop's thread. A waiter is linked into a list for
// exactly as long as its wait lasts (the link is undone when the wait ends, however it ends, the
// waiting coroutine's destruction included), so the list never refers to a wait that is over; a
// list must outlive the waits on it (it belongs to the object whose state the waiters watch).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace pravellix::io {

namespace net = boost::asio;

using WaitClock = std::chrono::steady_clock;

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Wakes every coroutine waiting on this list now.
  void WakeAll();

 private:
  friend class WaitRegistration;
  // A waiter's link. It lives in the wait itself (a wait is frequent: no allocation of its own).
  struct Entry {
    net::steady_timer* timer = nullptr;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  Entry* first_ = nullptr;
};

// Suspends until `a` or `b` (may be null) is woken or `deadline` passes (time_point::max():
// none). Returns true when woken, false when the deadline passed first.
net::awaitable<bool> WaitOn(WaitList* a, WaitList* b,
                            WaitClock::time_point deadline = WaitClock::time_point::max());

}  // namespace pravellix::io
