// A pause in a test's coroutine, for the tests of this folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "common/as_tuple.h"

namespace pravellix::io {

// Waits `time` on the current executor; a cancellation ends the wait early, as a value.
inline boost::asio::awaitable<void> Sleep(std::chrono::milliseconds time) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
  co_await timer.async_wait(kAsTuple);
}

}  // namespace pravellix::io
