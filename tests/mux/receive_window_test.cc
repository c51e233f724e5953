// When a stream's receive window grows, shrinks back, and how the session's budget bounds it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mux/receive_window.h"

namespace pravellix::mux {
namespace {

using namespace std::chrono_literals;
using Clock = ReceiveWindow::Clock;

constexpr uint32_t kBase = 262144;
constexpr uint32_t kHalf = kBase / 2;
constexpr uint32_t kCeiling = 16 << 20;
constexpr uint64_t kBudget = 64 << 20;

struct UpdateCase {
  const char* name;
  std::chrono::nanoseconds round_trip;
  std::chrono::nanoseconds took;  // since the last update, for half the fixed window
  bool reader_waited;
  uint64_t buffered;  // unread at the update
  uint32_t expected;
};

TEST(ReceiveWindowTest, GrowsOnlyWhenTheWindowHoldsTheStreamBack) {
  const UpdateCase cases[] = {
      {"long link, the half within a round trip", 60ms, 50ms, true, 0, 8 * kBase},
      {"exactly one round trip", 60ms, 60ms, true, 0, 8 * kBase},
      {"slower than that", 60ms, 61ms, true, 0, kBase},
      {"reader never waited, data piles up: it is the bottleneck", 60ms, 10ms, false, kHalf, kBase},
      {"reader never waited, but only a burst's rest is left", 60ms, 10ms, false, kHalf - 1, 8 * kBase},
      {"round trip not known yet", 0ms, 1ms, true, 0, kBase},
      {"loopback round trip", 50us, 20us, true, 0, kBase},
      {"a busy machine's loopback, just under the threshold", 4999us, 500us, true, 0, kBase},
      {"at the threshold", 5ms, 500us, true, 0, 8 * kBase},
  };
  for (const auto& c : cases) {
    WindowBudget budget(kBudget);
    const auto start = Clock::now();
    ReceiveWindow window(kBase, kCeiling, budget, start);
    EXPECT_EQ(window.UpdateThreshold(), kHalf) << c.name;
    if (c.reader_waited) window.ReaderWaited();
    EXPECT_EQ(window.Update(start + c.took, kHalf, c.buffered, c.round_trip), c.expected) << c.name;
    EXPECT_EQ(budget.left(), kBudget - (c.expected - kBase)) << c.name;
  }
}

// Eightfold at each qualifying update up to the ceiling, the grown window given back a thirty-second
// at a time; then reads that come slowly shrink it back to the base, and the budget follows each step.
TEST(ReceiveWindowTest, GrowsToTheCeilingAndShrinksBackWhenReadSlowly) {
  WindowBudget budget(kBudget);
  auto now = Clock::now();
  ReceiveWindow window(kBase, kCeiling, budget, now);
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 3; ++i) {
    const uint32_t step = window.UpdateThreshold();
    window.ReaderWaited();
    now += 20000us * step / window.size();  // a whole window per round trip: the window limits
    sizes.push_back(window.Update(now, step, 0, 20ms));
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{kBase * 8, kBase * 64, kBase * 64}));
  EXPECT_EQ(window.UpdateThreshold(), kCeiling / 32);
  EXPECT_EQ(budget.left(), kBudget - (kCeiling - kBase));
  // A step of the window in more than two round trips: far below the pace of growth; it halves
  // at each such update, down to the base, whose update is half the window again.
  std::vector<uint32_t> shrinking;
  for (int i = 0; i < 8; ++i) {
    const uint32_t step = window.UpdateThreshold();
    window.ReaderWaited();
    now += 200ms;
    shrinking.push_back(window.Update(now, step, 0, 20ms));
  }
  EXPECT_EQ(shrinking, (std::vector<uint32_t>{kBase * 32, kBase * 16, kBase * 8, kBase * 4, kBase * 2, kBase, kBase,
                                              kBase}));
  EXPECT_EQ(window.UpdateThreshold(), kHalf);
  EXPECT_EQ(budget.left(), kBudget);
}

// Reads between the pace of growth and an eighth of it leave the window as it is.
TEST(ReceiveWindowTest, ReadsAtTheLinksPaceKeepTheWindow) {
  WindowBudget budget(kBudget);
  auto now = Clock::now();
  ReceiveWindow window(kBase, kCeiling, budget, now);
  window.ReaderWaited();
  now += 10ms;
  ASSERT_EQ(window.Update(now, kHalf, 0, 20ms), 8 * kBase);
  for (int i = 0; i < 5; ++i) {
    window.ReaderWaited();
    now += 30ms;  // eight steps of the grown window in 1.5 round trips
    EXPECT_EQ(window.Update(now, window.UpdateThreshold() * 8, 0, 20ms), 8 * kBase);
  }
  // Right after growing, the next step may take a round trip or so (the data granted has yet to
  // come): however slow, that is no reason to shrink.
  window.ReaderWaited();
  now += 39ms;
  EXPECT_EQ(window.Update(now, window.UpdateThreshold(), 0, 20ms), 8 * kBase);
}

// The budget is shared: once it is spent, no window grows (a partial step takes what is left), and
// a window that goes away gives its share back.
TEST(ReceiveWindowTest, TheSessionBudgetBoundsEveryWindowTogether) {
  constexpr uint64_t kSmallBudget = 7 * kBase * 4;  // four windows grown eightfold
  WindowBudget budget(kSmallBudget + kBase);
  auto now = Clock::now();
  std::vector<std::unique_ptr<ReceiveWindow>> windows;
  uint64_t grown = 0;
  for (int i = 0; i < 1000; ++i) {
    windows.push_back(std::make_unique<ReceiveWindow>(kBase, kCeiling, budget, now));
    windows.back()->ReaderWaited();
    grown += windows.back()->Update(now + 1ms, kHalf, 0, 20ms) - kBase;
  }
  EXPECT_EQ(grown, kSmallBudget + kBase);
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_EQ(windows[3]->size(), 8 * kBase);
  EXPECT_EQ(windows[4]->size(), 2 * kBase) << "what was left of the budget";
  EXPECT_EQ(windows[5]->size(), kBase) << "the budget was spent";
  windows.clear();
  EXPECT_EQ(budget.left(), kSmallBudget + kBase);
}

TEST(ReceiveWindowTest, ACeilingAtTheBaseNeverGrows) {
  WindowBudget budget(kBudget);
  const auto start = Clock::now();
  ReceiveWindow window(kBase, kBase, budget, start);
  window.ReaderWaited();
  EXPECT_EQ(window.Update(start + 1ms, kHalf, 0, 60ms), kBase);
}

}  // namespace
}  // namespace pravellix::mux
