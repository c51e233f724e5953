// A lock held across suspensions (a whole stream write, say), for coroutines of one event loop.
// Waiters are woken together when it is released and the first to run takes it: fair enough for a
// single loop, where a holder never blocks the others' progress for long.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "io/wait_list.h"

namespace pravellix::io {

class AsyncMutex {
 public:
  net::awaitable<void> Lock() {
    while (locked_) co_await WaitOn(&waiters_, nullptr);
    locked_ = true;
  }
  void Unlock() {
    locked_ = false;
    waiters_.WakeAll();
  }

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

}  // namespace pravellix::io
