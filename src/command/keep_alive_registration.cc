#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "command/tunnel_by_project.h"

namespace pravellix::command {

net::awaitable<void> keepAliveRegistration(webapi::TunnelConnection connection,
                                           std::chrono::nanoseconds interval,
                                           std::chrono::milliseconds update_limit, RefreshReport report) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    // The next wait starts when the update has returned: the period is the interval plus the
    // update's own duration.
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;  // the loop is shutting down
    auto [registration, update_error] =
        co_await connection.UpdateHostRegistration({.total_limit = update_limit});
    if (report) report(update_error);
  }
}

}  // namespace pravellix::command
