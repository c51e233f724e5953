// How the descriptor limit is shared out: the forwards' cap for a limit, and the budget that the
// tunnels of one process draw on.
#include "common/descriptor_limit.h"

#include <gtest/gtest.h>

namespace pravellix {
namespace {

TEST(ForwardCap, WhatTheLimitLeavesAfterTheReserveSharedOut) {
  static_assert(kReservedDescriptors == 139, "the table below assumes this reserve");
  struct Case {
    std::uint64_t soft_limit;
    int per_forward;
    int most;
    int cap;
  };
  const std::vector<Case> cases = {
      {1024, kDescriptorsPerForward, kMostForwards, 885},
      {1024, kDescriptorsPerProxiedForward, kMostForwards, 295},
      {256, kDescriptorsPerForward, kMostForwards, 117},
      {256, kDescriptorsPerProxiedForward, kMostForwards, 39},
      // Beyond the most at once, the limit no longer matters.
      {20000, kDescriptorsPerForward, kMostForwards, 4096},
      {20000, kDescriptorsPerProxiedForward, kMostForwards, 4096},
      {1048576, kDescriptorsPerForward, kMostForwards, 4096},
      {1024, kDescriptorsPerForward, 100, 100},
      // A limit at or below the reserve still lets one request through at a time.
      {139, kDescriptorsPerForward, kMostForwards, 1},
      {64, kDescriptorsPerProxiedForward, kMostForwards, 1},
      {0, kDescriptorsPerForward, kMostForwards, 1},
      {141, kDescriptorsPerProxiedForward, kMostForwards, 1},
      {142, kDescriptorsPerProxiedForward, kMostForwards, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForwardCap(c.soft_limit, c.per_forward, c.most), c.cap)
        << c.soft_limit << " / " << c.per_forward << " at most " << c.most;
  }
}

TEST(DescriptorBudget, TakesUntilTooFewAreLeftAndGivesBack) {
  DescriptorBudget budget(7);
  EXPECT_TRUE(budget.Take(kDescriptorsPerProxiedForward));
  EXPECT_TRUE(budget.Take(kDescriptorsPerProxiedForward));
  EXPECT_FALSE(budget.Take(kDescriptorsPerProxiedForward)) << "one left, three asked";
  EXPECT_TRUE(budget.Take(kDescriptorsPerForward));
  EXPECT_FALSE(budget.Take(kDescriptorsPerForward));
  EXPECT_EQ(budget.InUse(), 7);
  budget.Give(kDescriptorsPerProxiedForward);
  EXPECT_TRUE(budget.Take(kDescriptorsPerForward));
  EXPECT_EQ(budget.InUse(), 5);
}

}  // namespace
}  // namespace pravellix
