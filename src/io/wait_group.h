// Waiting on the event loop for a count of running jobs to drop to zero. Every awaiting task is
// woken when the count reaches zero; the count is only touched from the loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "io/wait_list.h"

namespace pravellix::io {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add() { ++count_; }
  void Done() {
    if (count_ > 0) --count_;
    if (count_ == 0) zero_.WakeAll();
  }
  int Count() const { return count_; }
  // Returns once the count is zero (at once if it already is).
  net::awaitable<void> Wait() {
    while (count_ > 0) co_await WaitOn(&zero_, nullptr);
  }

 private:
  int count_ = 0;
  WaitList zero_;
};

}  // namespace pravellix::io
