// Stopping and time limits, the two ways the program stops waiting.
//
// - WithinTimeLimit: stop waiting for work after a time, and let the work finish on its own.
// - Cancellable: run work whose waits a cancellation signal cuts short (Asio's per-operation
//   cancellation, as every stop request in the program is one: the tunnel command's signal handler
//   emits on the signal bound at its top-level task, a client's Close on the client's own signal).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace pravellix {

namespace net = boost::asio;

// Runs `work` in a task of its own and waits at most `limit` for its result: nullopt when the limit
// came first. The work is not cut short; it goes on, and a result it yields after the limit goes to
// `late` (when given) instead of the caller, who has moved on.
template <class T>
net::awaitable<std::optional<T>> WithinTimeLimit(net::awaitable<T> work, std::chrono::nanoseconds limit,
                                                 std::function<void(T)> late = {}) {
  struct Shared {
    explicit Shared(net::any_io_executor ex) : wake(ex, net::steady_timer::time_point::max()) {}
    net::steady_timer wake;
    std::optional<T> result;
    bool given_up = false;
    std::function<void(T)> late;
  };
  auto executor = co_await net::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  shared->late = std::move(late);
  net::co_spawn(
      executor,
      [shared, work = std::move(work)]() mutable -> net::awaitable<void> {
        T value = co_await std::move(work);
        if (shared->given_up) {
          if (shared->late) shared->late(std::move(value));
          co_return;
        }
        shared->result = std::move(value);
        shared->wake.cancel();
      },
      net::detached);
  if (!shared->result) {
    shared->wake.expires_after(limit);
    co_await shared->wake.async_wait(net::as_tuple(net::use_awaitable));
  }
  if (!shared->result) shared->given_up = true;
  co_return std::move(shared->result);
}

// Runs `work` as a task whose waits a cancellation emitted on `slot` cuts short, and returns its
// result; nullopt when a cancellation ended it (its next wait failed, so it went no further).
namespace detail {
// The task's result in a form that has an empty value, as a spawned task's result must.
template <class T>
net::awaitable<std::optional<T>> Optional(net::awaitable<T> work) {
  std::optional<T> value(co_await std::move(work));
  co_return std::move(value);
}
}  // namespace detail

template <class T>
net::awaitable<std::optional<T>> Cancellable(net::awaitable<T> work, net::cancellation_slot slot) {
  auto executor = co_await net::this_coro::executor;
  // Named, not a temporary inside the co_await expression: GCC 12 copies such temporaries into the
  // coroutine frame bitwise.
  auto spawned = net::co_spawn(executor, detail::Optional(std::move(work)),
                               net::bind_cancellation_slot(slot, net::as_tuple(net::use_awaitable)));
  auto [failure, value] = co_await std::move(spawned);
  if (failure) co_return std::nullopt;
  co_return std::move(value);
}

}  // namespace pravellix
