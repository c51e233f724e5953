// Runs a test body (a coroutine) on an event loop the test owns, for at most a time limit. Every
// suite's harness runs its coroutine bodies through this one, so that a body that hangs fails its
// own test and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

namespace pravellix::testing {

// How long a body that overran its limit may take to end once it is cancelled.
inline constexpr std::chrono::seconds kCancelledBodyGrace{10};

// Runs `body` on `loop` until it completes; returns whether it completed within `limit`. An
// exception from the body fails the test. A body still running at `limit` fails the test and is
// cancelled (the terminal cancellation a stop emits), and the loop runs until the body has ended:
// its frame refers to the caller's locals and to the closure `body` holds, so none of it may
// outlive this call, and the test goes on to its end (and the binary to the next test). A body
// that ignores the cancellation for kCancelledBodyGrace cannot be ended safely: the process ends
// with a message then. The loop may have been run or stopped before; it is left ready to run again.
inline bool RunBounded(boost::asio::io_context& loop,
                       const std::function<boost::asio::awaitable<void>()>& body,
                       std::chrono::steady_clock::duration limit) {
  namespace net = boost::asio;
  using Clock = std::chrono::steady_clock;
  bool done = false;
  std::exception_ptr failure;
  net::cancellation_signal cancel;
  net::co_spawn(loop, body(),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                  done = true;
                  failure = e;
                  loop.stop();
                }));
  // Runs until the body is done or `until` passes; a body may stop the loop itself.
  auto run_until = [&](Clock::time_point until) {
    while (!done && Clock::now() < until) {
      loop.restart();
      // A loop without work returns at once; do not spin on it.
      if (loop.run_until(until) == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  run_until(Clock::now() + limit);
  if (done) {
    loop.restart();
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the test body threw: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "the test body threw";
      }
    }
    return true;
  }
  ADD_FAILURE() << "the test body did not finish within "
                << std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()
                << " ms; it was cancelled";
  cancel.emit(net::cancellation_type::terminal);
  run_until(Clock::now() + kCancelledBodyGrace);
  if (!done) {
    std::fprintf(stderr,
                 "the test body did not end within %lld s of its cancellation; it still refers to "
                 "the test's objects, so the test binary stops here\n",
                 static_cast<long long>(kCancelledBodyGrace.count()));
    std::fflush(stderr);
    std::abort();
  }
  loop.restart();
  return false;
}

}  // namespace pravellix::testing
