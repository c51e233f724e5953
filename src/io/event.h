// A one-shot event for coroutines of one event loop: "the other direction is done", "the run has
// ended". Set once, it stays set; every waiter, present or later, goes on.
//
// Contract: the event must outlive the waits on it; where the setter and the waiter may end in
// either order, keep the event in state that both share (a shared_ptr), never in one's frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "io/wait_list.h"

namespace pravellix::io {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    if (set_) return;
    set_ = true;
    waiters_.WakeAll();
  }
  bool IsSet() const { return set_; }

  // Returns true once the event is set (at once if it is), false if `deadline` passed first.
  net::awaitable<bool> Wait(WaitClock::time_point deadline = WaitClock::time_point::max()) {
    while (!set_) {
      const bool woken = co_await WaitOn(&waiters_, nullptr, deadline);
      if (!woken) break;
    }
    co_return set_;
  }

 private:
  bool set_ = false;
  WaitList waiters_;
};

}  // namespace pravellix::io
