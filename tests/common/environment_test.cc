// The one reader of the environment: unset, set to nothing and set are three different answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/environment.h"

namespace pravellix::environment {
namespace {

TEST(EnvironmentValue, TellsUnsetFromEmptyFromSet) {
  constexpr const char* kName = "PRAVELLIX_ENVIRONMENT_TEST_VARIABLE";
  ::unsetenv(kName);
  EXPECT_EQ(Value(kName), std::nullopt);
  ::setenv(kName, "", 1);
  EXPECT_EQ(Value(kName), std::optional<std::string>(""));
  ::setenv(kName, "a b=c", 1);
  EXPECT_EQ(Value(kName), std::optional<std::string>("a b=c"));
  ::unsetenv(kName);
}

}  // namespace
}  // namespace pravellix::environment
