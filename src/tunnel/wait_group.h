// Waiting on the event loop for a count of running jobs to drop to zero. Every awaiting task is
// woken when the count reaches zero; the count is only touched from the loop's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>

namespace pravellix::tunnel {

namespace net = boost::asio;

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add() { ++count_; }
  void Done();
  int Count() const { return count_; }
  // Returns once the count is zero (at once if it already is).
  net::awaitable<void> Wait();

 private:
  int count_ = 0;
  std::set<net::steady_timer*> waiters_;
};

}  // namespace pravellix::tunnel
