#include "mux/wait_list.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pravellix::mux {

void WaitList::WakeAll() {
  for (net::steady_timer* t : timers_) t->cancel();
}

// Keeps a waiter's timer in its lists for exactly the life of the wait, even when the coroutine
// frame is destroyed while suspended.
class WaitRegistration {
 public:
  WaitRegistration(WaitList* a, WaitList* b, net::steady_timer* timer) : a_(a), b_(b) {
    a_->timers_.push_front(timer);
    ia_ = a_->timers_.begin();
    if (b_) {
      b_->timers_.push_front(timer);
      ib_ = b_->timers_.begin();
    }
  }
  ~WaitRegistration() {
    a_->timers_.erase(ia_);
    if (b_) b_->timers_.erase(ib_);
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

 private:
  WaitList* a_;
  WaitList* b_;
  std::list<net::steady_timer*>::iterator ia_;
  std::list<net::steady_timer*>::iterator ib_;
};

net::awaitable<bool> WaitOn(WaitList* a, WaitList* b, WaitClock::time_point deadline) {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, deadline);
  WaitRegistration registration(a, b, &timer);
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  // Woken: cancelled by WakeAll. A deadline that passed exactly as a wake-up came reads as a
  // time-out; callers re-check their condition before trusting that.
  co_return static_cast<bool>(ec);
}

net::awaitable<void> AsyncMutex::Lock() {
  while (locked_) co_await WaitOn(&waiters_, nullptr);
  locked_ = true;
}

void AsyncMutex::Unlock() {
  locked_ = false;
  waiters_.WakeAll();
}

}  // namespace pravellix::mux
