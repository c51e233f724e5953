#include "io/wait_list.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pravellix::io {

void WaitList::WakeAll() {
  // Cancelling only queues the waiters' completions, so the list does not change under the loop.
  for (Entry* e = first_; e != nullptr; e = e->next) e->timer->cancel();
}

// Keeps a waiter's timer in its lists for exactly the life of the wait, even when the coroutine
// frame is destroyed while suspended.
class WaitRegistration {
 public:
  WaitRegistration(WaitList* a, WaitList* b, net::steady_timer* timer) : a_(a), b_(b) {
    Link(a_, entry_a_, timer);
    if (b_) Link(b_, entry_b_, timer);
  }
  ~WaitRegistration() {
    Unlink(a_, entry_a_);
    if (b_) Unlink(b_, entry_b_);
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

 private:
  static void Link(WaitList* list, WaitList::Entry& entry, net::steady_timer* timer) {
    entry.timer = timer;
    entry.next = list->first_;
    if (list->first_) list->first_->prev = &entry;
    list->first_ = &entry;
  }
  static void Unlink(WaitList* list, WaitList::Entry& entry) {
    if (entry.prev) {
      entry.prev->next = entry.next;
    } else {
      list->first_ = entry.next;
    }
    if (entry.next) entry.next->prev = entry.prev;
  }

  WaitList* a_;
  WaitList* b_;
  WaitList::Entry entry_a_;
  WaitList::Entry entry_b_;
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

}  // namespace pravellix::io
