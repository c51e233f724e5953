// Waiting on the single-threaded event loop without threads or locks.
//
// A WaitList is a set of suspended coroutines that something may wake ("the send window grew",
// "the session ended"). A waiter always re-checks its condition after waking, so a wake-up is
// only a hint and spurious ones are harmless. Because the loop runs one coroutine at a time, a
// condition checked just before WaitOn cannot change before the waiter is registered: no wake-up
// is lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace pravellix::mux {

namespace net = boost::asio;

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Wakes every coroutine waiting on this list now.
  void WakeAll();

 private:
  friend class WaitRegistration;
  // A waiter's entry. It lives in the waiting coroutine's frame (a wait is frequent: no allocation
  // of its own) and is linked here for exactly as long as the wait lasts.
  struct Entry {
    net::steady_timer* timer = nullptr;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  Entry* first_ = nullptr;
};

using WaitClock = std::chrono::steady_clock;

// Suspends until `a` or `b` (may be null) is woken or `deadline` passes (time_point::max():
// none). Returns true when woken, false when the deadline passed first.
net::awaitable<bool> WaitOn(WaitList* a, WaitList* b,
                            WaitClock::time_point deadline = WaitClock::time_point::max());

// A lock held across suspensions (e.g. for a whole stream write), fair enough for a single loop.
class AsyncMutex {
 public:
  net::awaitable<void> Lock();
  void Unlock();

 private:
  bool locked_ = false;
  WaitList waiters_;
};

// Releases an AsyncMutex at scope exit, including when the coroutine frame is destroyed.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(m) {}
  ~AsyncLockGuard() { m_.Unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex& m_;
};

}  // namespace pravellix::mux
