#include "tunnel/wait_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pravellix::tunnel {

void WaitGroup::Done() {
  if (count_ > 0) --count_;
  if (count_ == 0) {
    for (auto* timer : waiters_) timer->cancel();
  }
}

net::awaitable<void> WaitGroup::Wait() {
  while (count_ > 0) {
    net::steady_timer timer(co_await net::this_coro::executor,
                            net::steady_timer::time_point::max());
    waiters_.insert(&timer);
    // The entry must go even when the waiting task is destroyed with its loop.
    struct Unregister {
      std::set<net::steady_timer*>& set;
      net::steady_timer* timer;
      ~Unregister() { set.erase(timer); }
    } unregister{waiters_, &timer};
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace pravellix::tunnel
