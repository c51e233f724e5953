/*
 * Checks the text of two values that go into an API request: the Authorization value, whose scheme
 * depends on the length of the key alone, and the URL of a project, into which any signed 32-bit
 * id goes as it is.
 */
#include "webapi/api_resource.h"

#include <gtest/gtest.h>

#include <limits>

namespace pravellix::webapi {
namespace {

TEST(AuthorizationValue, KindOfCredentialFollowsKeyLength) {
  struct Case {
    std::string key;
    std::string expected;
  };
  // The two keys sit on either side of the limit: 60 characters still give Bearer, 61 give JWT.
  const std::string key60(60, 'a');
  const std::string key61(61, 'b');
  const std::vector<Case> cases = {
      {"", "Bearer "},
      {"k", "Bearer k"},
      {key60, "Bearer " + key60},
      {key61, "JWT " + key61},
      {" spaced key ", "Bearer  spaced key "},  // used exactly as given
  };
  for (const auto& c : cases) EXPECT_EQ(AuthorizationValue(c.key), c.expected) << c.key.size();
}

TEST(ProjectResourceUrl, DecimalIdInThePath) {
  struct Case {
    std::int32_t id;
    std::string expected;
  };
  // The smallest id has no positive counterpart in 32 bits, so code that negated it before
  // printing would fail here.
  const std::vector<Case> cases = {
      {0, "https://api.example/api/projects/0/tunnel"},
      {7, "https://api.example/api/projects/7/tunnel"},
      {-5, "https://api.example/api/projects/-5/tunnel"},
      {std::numeric_limits<std::int32_t>::min(), "https://api.example/api/projects/-2147483648/tunnel"},
      {std::numeric_limits<std::int32_t>::max(), "https://api.example/api/projects/2147483647/tunnel"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectResourceUrl("api.example", c.id), c.expected);
}

}  // namespace
}  // namespace pravellix::webapi
