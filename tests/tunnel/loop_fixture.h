// Runs a test body as a coroutine on a fresh event loop with a watchdog, and collects log and
// progress lines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "support/run_bounded.h"

namespace pravellix::testing {

namespace net = boost::asio;

// ASSERT_* cannot return from a coroutine; this ends the test body instead.
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

inline constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// Lines handed to a sink, for checks after (or during) the run.
struct LineRecorder {
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  bool Contains(std::string_view needle) const {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

inline net::awaitable<void> Sleep(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(kAsTuple);
}

// Polls `cond` every few milliseconds until it holds or `limit` passes.
inline net::awaitable<bool> WaitFor(std::function<bool()> cond,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

class LoopTest : public ::testing::Test {
 protected:
  net::io_context io;

  // Runs `body` until it finishes; one that takes longer than `limit` fails the test and is
  // cancelled (support/run_bounded.h).
  void RunTest(std::function<net::awaitable<void>()> body,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    RunBounded(io, body, limit);
  }
};

}  // namespace pravellix::testing
