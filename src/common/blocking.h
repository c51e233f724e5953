// Blocking calls (libcurl) never run on the event loop: RunBlocking hands one to a small, fixed
// pool of threads and resumes the awaiting coroutine on its own executor when the call returns.
// The pool does not grow with the number of calls; calls beyond its size wait their turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace pravellix {

boost::asio::thread_pool& BlockingPool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
  using Result = std::invoke_result_t<F&>;
  // The task is a named local, not a temporary inside the co_await expression: GCC 12 copies such
  // temporaries into the coroutine frame bitwise, which corrupts captures like std::string.
  auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<Result> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(BlockingPool().get_executor(), std::move(task),
                                           boost::asio::use_awaitable);
}

}  // namespace pravellix
