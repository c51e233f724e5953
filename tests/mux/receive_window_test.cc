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
constexpr uint32_t kCeiling = 16 << 20;

struct UpdateCase {
  const char* name;
  std::chrono::nanoseconds round_trip;
  std::chrono::nanoseconds took;  // since the last update
  bool reader_waited;
  uint32_t expected;
};

TEST(ReceiveWindowTest, GrowsOnlyWhenTheWindowHoldsTheStreamBack) {
  const UpdateCase cases[] = {
      {"long link, half a window within two round trips", 60ms, 70ms, true, 2 * kBase},
      {"exactly two round trips", 60ms, 120ms, true, 2 * kBase},
      {"slower than that", 60ms, 121ms, true, kBase},
      {"reader never waited: it is the bottleneck", 60ms, 10ms, false, kBase},
      {"round trip not known yet", 0ms, 1ms, true, kBase},
      {"loopback round trip", 50us, 20us, true, kBase},
      {"LAN just under the threshold", 999us, 500us, true, kBase},
      {"at the threshold", 1ms, 500us, true, 2 * kBase},
  };
  for (const auto& c : cases) {
    WindowBudget budget(64 << 20);
    const auto start = Clock::now();
    ReceiveWindow window(kBase, kCeiling, budget, start);
    if (c.reader_waited) window.ReaderWaited();
    EXPECT_EQ(window.Update(start + c.took, c.round_trip), c.expected) << c.name;
    EXPECT_EQ(budget.left(), (64u << 20) - (c.expected - kBase)) << c.name;
  }
}

// Doubling at each qualifying update up to the ceiling; slow halves shrink it back to the base,
// and the budget follows every step.
TEST(ReceiveWindowTest, DoublesToTheCeilingAndShrinksBackWhenUsedSlowly) {
  WindowBudget budget(64 << 20);
  auto now = Clock::now();
  ReceiveWindow window(kBase, kCeiling, budget, now);
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 8; ++i) {
    window.ReaderWaited();
    now += 30ms;
    sizes.push_back(window.Update(now, 20ms));
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{kBase * 2, kBase * 4, kBase * 8, kBase * 16, kBase * 32, kBase * 64,
                                          kBase * 64, kBase * 64}));
  EXPECT_EQ(budget.left(), (64u << 20) - (kCeiling - kBase));
  // Half a window in 9 round trips: the window halves at each such update, down to the base.
  std::vector<uint32_t> shrinking;
  for (int i = 0; i < 8; ++i) {
    window.ReaderWaited();
    now += 180ms;
    shrinking.push_back(window.Update(now, 20ms));
  }
  EXPECT_EQ(shrinking, (std::vector<uint32_t>{kBase * 32, kBase * 16, kBase * 8, kBase * 4, kBase * 2, kBase, kBase,
                                              kBase}));
  EXPECT_EQ(budget.left(), 64u << 20);
}

// The budget is shared: once it is spent, no window grows (a partial step takes what is left), and
// a window that goes away gives its share back.
TEST(ReceiveWindowTest, TheSessionBudgetBoundsEveryWindowTogether) {
  constexpr uint64_t kBudget = 1 << 20;
  WindowBudget budget(kBudget);
  auto now = Clock::now();
  std::vector<std::unique_ptr<ReceiveWindow>> windows;
  uint64_t grown = 0;
  for (int i = 0; i < 1000; ++i) {
    windows.push_back(std::make_unique<ReceiveWindow>(kBase, kCeiling, budget, now));
    windows.back()->ReaderWaited();
    grown += windows.back()->Update(now + 1ms, 20ms) - kBase;
  }
  EXPECT_EQ(grown, kBudget);
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_EQ(windows[0]->size(), 2 * kBase);
  EXPECT_EQ(windows[3]->size(), 2 * kBase);
  EXPECT_EQ(windows[4]->size(), kBase) << "the budget was spent by the first four";
  windows.clear();
  EXPECT_EQ(budget.left(), kBudget);
}

TEST(ReceiveWindowTest, ACeilingAtTheBaseNeverGrows) {
  WindowBudget budget(64 << 20);
  const auto start = Clock::now();
  ReceiveWindow window(kBase, kBase, budget, start);
  window.ReaderWaited();
  EXPECT_EQ(window.Update(start + 1ms, 60ms), kBase);
}

}  // namespace
}  // namespace pravellix::mux
