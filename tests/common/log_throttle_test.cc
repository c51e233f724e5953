// The one log throttle: a line a period at most, and the count of the lines held back in the
// ending each site words its own way.
#include <gtest/gtest.h>

#include <chrono>

#include "common/log_throttle.h"

namespace pravellix {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, PassesOneLineAPeriodAndCountsTheRest) {
  LogThrottle throttle;
  const LogThrottle::Clock::time_point start{1h};
  EXPECT_EQ(throttle.Pass(start), std::optional<size_t>(0));
  EXPECT_EQ(throttle.Pass(start + 100ms), std::nullopt);
  EXPECT_EQ(throttle.Pass(start + 999ms), std::nullopt);
  EXPECT_EQ(throttle.Pass(start + 1s), std::optional<size_t>(2));
  EXPECT_EQ(throttle.Pass(start + 2500ms), std::optional<size_t>(0));
}

TEST(LogThrottle, EndingsSayTheCountInEachSitesWords) {
  struct Case {
    size_t held_back;
    std::string_view format;
    std::string ending;
  };
  const Case cases[] = {
      {0, LogThrottle::kMoreSinceLastLine, ""},
      {3, LogThrottle::kMoreSinceLastLine, " (3 more since the last line)"},
      {0, " (and {} more since the last such line)", ""},
      {12, " (and {} more since the last such line)", " (and 12 more since the last such line)"},
      {1, " ({} more since the last such line)", " (1 more since the last such line)"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogThrottle::MoreSince(c.held_back, c.format), c.ending);
  EXPECT_EQ(LogThrottle::MoreSinceLastLine(5), " (5 more since the last line)");
}

}  // namespace
}  // namespace pravellix
