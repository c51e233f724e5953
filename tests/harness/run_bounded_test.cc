// A coroutine test body under RunBounded: one that hangs fails its own test and is ended before
// RunBounded returns, so the test's objects can go and the binary goes on to the next test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_bounded.h"

namespace pravellix::testing {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Sets its flag when the body's frame is destroyed, however the body ended.
struct EndMarker {
  bool* ended;
  ~EndMarker() { *ended = true; }
};

// The failures a call reported, for checking instead of failing this test.
struct Failures {
  ::testing::TestPartResultArray results;
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (int i = 0; i < results.size(); ++i) {
      // The text as written, without the "Failed" line and the trace gtest adds.
      std::string text = results.GetTestPartResult(i).message();
      if (text.rfind("Failed\n", 0) == 0) text.erase(0, 7);
      text = text.substr(0, text.find("\nGoogle Test trace:"));
      texts.push_back(text);
    }
    return texts;
  }
};

bool RunCapturingFailures(net::io_context& loop, std::function<net::awaitable<void>()> body,
                          std::chrono::milliseconds limit, Failures& failures) {
  ::testing::ScopedFakeTestPartResultReporter spy(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures.results);
  return RunBounded(loop, body, limit);
}

net::awaitable<void> WaitAnHour() {
  net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(net::use_awaitable);
}

using Channel = net::experimental::channel<void(boost::system::error_code, int)>;

// Each way of hanging: the body is cancelled at the limit and its frame is gone before RunBounded
// returns; running the loop again afterwards resumes nothing of it.
TEST(RunBounded, AHungBodyFailsItsTestAndEndsBeforeTheCallReturns) {
  struct Case {
    const char* name;
    std::function<net::awaitable<void>()> hang;
  };
  const Case cases[] = {
      {"a long timer", [] { return WaitAnHour(); }},
      {"a timer in a nested coroutine, its error caught",
       []() -> net::awaitable<void> {
         net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(1));
         co_await timer.async_wait(net::as_tuple(net::use_awaitable));
         // Ignores the cancellation and waits on: the next wait is refused at once.
         co_await WaitAnHour();
       }},
      {"a channel nobody sends on",
       []() -> net::awaitable<void> {
         Channel channel(co_await net::this_coro::executor);
         co_await channel.async_receive(net::use_awaitable);
       }},
      {"a busy loop of posts",
       []() -> net::awaitable<void> {
         for (;;) co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context loop;
    bool ended = false;
    bool resumed_after_return = false;
    bool returned = false;
    Failures failures;
    const bool finished = RunCapturingFailures(
        loop,
        [&]() -> net::awaitable<void> {
          EndMarker marker{&ended};
          co_await c.hang();
          if (returned) resumed_after_return = true;
        },
        200ms, failures);
    returned = true;
    EXPECT_FALSE(finished);
    EXPECT_TRUE(ended) << "the body's frame outlived RunBounded";
    ASSERT_EQ(failures.results.size(), 1) << ::testing::PrintToString(failures.Texts());
    EXPECT_TRUE(failures.results.GetTestPartResult(0).nonfatally_failed());
    EXPECT_EQ(failures.Texts()[0], "the test body did not finish within 200 ms; it was cancelled");
    // Whatever else the loop has is still its own to run, and none of it touches the body.
    loop.run_for(50ms);
    EXPECT_FALSE(resumed_after_return);
  }
}

// The next bounded body on the same loop runs normally after one that hung.
TEST(RunBounded, TheLoopServesTheNextBodyAfterAHungOne) {
  net::io_context loop;
  Failures failures;
  EXPECT_FALSE(RunCapturingFailures(loop, [] { return WaitAnHour(); }, 100ms, failures));
  int steps = 0;
  EXPECT_TRUE(RunBounded(
      loop,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor, 10ms);
        co_await timer.async_wait(net::use_awaitable);
        ++steps;
      },
      10s));
  EXPECT_EQ(steps, 1);
}

// Bodies that end in time: a result or a failure of their own, nothing else.
TEST(RunBounded, BodiesThatEndInTimeReportOnlyTheirOwnFailures) {
  struct Case {
    const char* name;
    std::function<net::awaitable<void>(net::io_context&)> body;
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"returns", [](net::io_context&) -> net::awaitable<void> { co_return; }, {}},
      {"throws",
       [](net::io_context&) -> net::awaitable<void> {
         throw std::runtime_error("boom");
         co_return;
       },
       {"the test body threw: boom"}},
      {"stops the loop, then goes on",
       [](net::io_context& loop) -> net::awaitable<void> {
         loop.stop();
         net::steady_timer timer(co_await net::this_coro::executor, 10ms);
         co_await timer.async_wait(net::use_awaitable);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context loop;
    Failures failures;
    EXPECT_TRUE(RunCapturingFailures(loop, [&] { return c.body(loop); }, 10s, failures));
    EXPECT_EQ(failures.Texts(), c.failures);
  }
}

}  // namespace
}  // namespace pravellix::testing
