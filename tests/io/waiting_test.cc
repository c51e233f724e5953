// The waiting toolkit on a real event loop: events, wait groups, the lock, and the two time limits.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/async_mutex.h"
#include "io/deadline.h"
#include "io/event.h"
#include "io/wait_group.h"
#include "sleep.h"

namespace pravellix::io {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a fresh loop until the loop has nothing left to do (what the body left running
// included); fails the test when the loop is still busy after 10 s.
void RunLoopUntilIdle(std::function<net::awaitable<void>()> body) {
  net::io_context loop;
  bool finished = false;
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        co_await body();
        finished = true;
      },
      net::detached);
  loop.run_for(10s);
  EXPECT_TRUE(finished) << "the test's coroutine did not end";
}

TEST(Event, WakesWaitersFromBeforeAndAfterItWasSet) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    auto event = std::make_shared<Event>();
    auto woken = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
      net::co_spawn(
          executor,
          [event, woken]() -> net::awaitable<void> {
            if (co_await event->Wait()) ++*woken;
          },
          net::detached);
    }
    co_await Sleep(10ms);
    EXPECT_EQ(*woken, 0);
    event->Set();
    event->Set();  // a second Set changes nothing
    co_await Sleep(10ms);
    EXPECT_EQ(*woken, 3);
    EXPECT_TRUE(co_await event->Wait(WaitClock::now()));  // already set: at once, even past the deadline
  });
}

TEST(Event, WaitGivesUpAtItsDeadline) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    Event event;
    EXPECT_FALSE(co_await event.Wait(WaitClock::now() + 20ms));
    EXPECT_FALSE(event.IsSet());
  });
}

// A stop request (a cancellation of the waiting task) ends WaitOrCancelled before the event, where
// Wait would go on waiting; once the event is set, WaitOrCancelled returns at once.
TEST(Event, WaitOrCancelledAnswersAStopRequestBeforeTheEvent) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    auto event = std::make_shared<Event>();
    auto stop = std::make_shared<net::cancellation_signal>();
    auto steps = std::make_shared<std::vector<std::string>>();
    net::co_spawn(
        executor,
        [event, steps]() -> net::awaitable<void> {
          co_await net::this_coro::throw_if_cancelled(false);
          co_await event->WaitOrCancelled();
          steps->push_back(event->IsSet() ? "set" : "stopped");
          co_await event->Wait();
          co_await event->WaitOrCancelled();
          steps->push_back(event->IsSet() ? "set" : "stopped");
        },
        net::bind_cancellation_slot(stop->slot(), net::detached));
    co_await Sleep(10ms);
    EXPECT_TRUE(steps->empty());
    stop->emit(net::cancellation_type::terminal);
    co_await Sleep(10ms);
    event->Set();
    co_await Sleep(10ms);
    EXPECT_EQ(*steps, (std::vector<std::string>{"stopped", "set"}));
  });
}

TEST(WaitGroup, WaitReturnsOnceEveryJobIsDone) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    auto group = std::make_shared<WaitGroup>();
    co_await group->Wait();  // nothing running: at once
    auto done = std::make_shared<int>(0);
    for (int i = 1; i <= 3; ++i) {
      group->Add();
      net::co_spawn(
          executor,
          [group, done, i]() -> net::awaitable<void> {
            co_await Sleep(std::chrono::milliseconds(5 * i));
            ++*done;
            group->Done();
          },
          net::detached);
    }
    EXPECT_EQ(group->Count(), 3);
    co_await group->Wait();
    EXPECT_EQ(*done, 3);
    EXPECT_EQ(group->Count(), 0);
  });
}

TEST(AsyncMutex, HoldersNeverOverlapAcrossSuspensions) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    auto mutex = std::make_shared<AsyncMutex>();
    auto trace = std::make_shared<std::string>();
    auto group = std::make_shared<WaitGroup>();
    for (char name : std::string("abc")) {
      group->Add();
      net::co_spawn(
          executor,
          [mutex, trace, group, name]() -> net::awaitable<void> {
            co_await mutex->Lock();
            {
              AsyncLockGuard guard(*mutex);
              trace->push_back(name);
              co_await Sleep(5ms);  // others run meanwhile, but cannot take the lock
              trace->push_back(name);
            }
            group->Done();
          },
          net::detached);
    }
    co_await group->Wait();
    EXPECT_EQ(trace->size(), 6u);
    for (size_t i = 0; i + 1 < trace->size(); i += 2) EXPECT_EQ((*trace)[i], (*trace)[i + 1]) << *trace;
  });
}

TEST(BeforeDeadline, ReturnsTheResultOfAnOperationThatFinishesInTime) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    auto answer = []() -> net::awaitable<int> {
      co_await Sleep(5ms);
      co_return 42;
    };
    auto in_time = BeforeDeadline(answer(), 5s);
    EXPECT_EQ(co_await std::move(in_time), 42);
    auto sleep_in_time = BeforeDeadline(Sleep(5ms), 5s);
    EXPECT_TRUE(co_await std::move(sleep_in_time));
  });
}

TEST(BeforeDeadline, CancelsAnOperationThatOverrunsAndEndsIt) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    auto ended = std::make_shared<bool>(false);
    Event never;
    auto hang = [&never, ended]() -> net::awaitable<int> {
      struct MarkEnd {
        std::shared_ptr<bool> ended;
        ~MarkEnd() { *ended = true; }
      } mark{ended};
      co_await never.Wait();
      co_return 1;
    };
    const auto started = WaitClock::now();
    auto overrun = BeforeDeadline(hang(), 30ms);
    std::optional<int> result = co_await std::move(overrun);
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(*ended) << "the cancelled operation must have ended when BeforeDeadline returns";
    EXPECT_GE(WaitClock::now() - started, 30ms);
    // A socket operation is cut short the same way.
    net::steady_timer long_wait(co_await net::this_coro::executor, 1h);
    auto cut_short = BeforeDeadline(long_wait.async_wait(net::use_awaitable), 10ms);
    EXPECT_FALSE(co_await std::move(cut_short));
  });
}

TEST(WithinTimeLimit, GivesUpWaitingButLetsTheWorkFinishAndHandsOverItsLateResult) {
  RunLoopUntilIdle([]() -> net::awaitable<void> {
    auto late = std::make_shared<std::vector<int>>();
    auto slow = []() -> net::awaitable<int> {
      co_await Sleep(50ms);
      co_return 7;
    };
    // Awaitables with arguments are named before they are awaited: GCC 12 copies temporaries of a
    // co_await expression into the coroutine frame bitwise.
    auto first_wait = WithinTimeLimit<int>(slow(), 5ms, [late](int v) { late->push_back(v); });
    std::optional<int> first = co_await std::move(first_wait);
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(late->empty());
    co_await Sleep(100ms);
    EXPECT_EQ(*late, std::vector<int>{7});

    auto second_wait = WithinTimeLimit<int>(slow(), 5s);
    std::optional<int> second = co_await std::move(second_wait);
    EXPECT_EQ(second, 7);
  });
}

}  // namespace
}  // namespace pravellix::io
