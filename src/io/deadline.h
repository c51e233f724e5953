// Time limits and stopping: the ways the program stops waiting.
//
// - BeforeDeadline: run an operation, and cut it short (cancel it) if the deadline comes first.
// - WithinTimeLimit: stop waiting for work after a time, and let the work finish on its own.
// - Cancellable: run work whose waits a cancellation signal cuts short (Asio's per-operation
//   cancellation, as every stop request in the program is one: the tunnel command's signal handler
//   emits on the signal bound at its top-level task, a client's Close on the client's own signal).
//
// Name the awaitable these return before awaiting it (`auto wait = BeforeDeadline(...);
// co_await std::move(wait);`): GCC 12 copies temporaries of a co_await expression into the
// coroutine frame bitwise, which double-destroys what they hold.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "io/event.h"

namespace pravellix::io {

namespace net = boost::asio;

namespace detail {
// The operation's result in a form that has an empty value, as a spawned task's result must.
template <class T>
net::awaitable<std::optional<T>> Optional(net::awaitable<T> work) {
  std::optional<T> value(co_await std::move(work));
  co_return std::move(value);
}

inline net::awaitable<bool> Finished(net::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}
}  // namespace detail

// Runs `operation` and returns its result, or nullopt when `deadline` came first: the operation
// was then cancelled (its pending wait completed with operation_aborted) and has ended. For an
// operation without a result, true when it finished in time.
template <class T>
net::awaitable<std::optional<T>> BeforeDeadline(net::awaitable<T> operation, WaitClock::time_point deadline) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  auto first = co_await (std::move(operation) || timer.async_wait(net::as_tuple(net::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

inline net::awaitable<bool> BeforeDeadline(net::awaitable<void> operation, WaitClock::time_point deadline) {
  auto finished = co_await BeforeDeadline(detail::Finished(std::move(operation)), deadline);
  co_return finished.has_value();
}

template <class Operation>
auto BeforeDeadline(Operation operation, WaitClock::duration limit) {
  return BeforeDeadline(std::move(operation), WaitClock::now() + limit);
}

// Runs `work` in a task of its own and waits at most `limit` for its result: nullopt when the limit
// came first. The work is not cut short; it goes on, and a result it yields after the limit goes to
// `late` (when given) instead of the caller, who has moved on.
template <class T>
net::awaitable<std::optional<T>> WithinTimeLimit(net::awaitable<T> work, std::chrono::nanoseconds limit,
                                                 std::function<void(T)> late = {}) {
  // Shared by the caller and the work's task, which may end in either order.
  struct Shared {
    Event finished;
    std::optional<T> result;
    bool given_up = false;
    std::function<void(T)> late;
  };
  auto executor = co_await net::this_coro::executor;
  auto shared = std::make_shared<Shared>();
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
        shared->finished.Set();
      },
      net::detached);
  if (!co_await shared->finished.Wait(WaitClock::now() + limit)) shared->given_up = true;
  co_return std::move(shared->result);
}

// Runs `work` as a task whose waits a cancellation emitted on `slot` cuts short, and returns its
// result; nullopt when a cancellation ended it (its next wait failed, so it went no further).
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

}  // namespace pravellix::io
