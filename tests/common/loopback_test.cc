// The one loopback check: which host texts name this machine's loopback interface.
#include <gtest/gtest.h>

#include <string_view>

#include "common/loopback.h"

namespace pravellix {
namespace {

TEST(IsLoopbackHost, TakesOnlyExactLoopbackForms) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},         {"127.0.0.1", true},       {"127.255.3.4", true},
      {"::1", true},               {"[::1]", true},           {"::ffff:127.0.0.1", true},
      {"[::ffff:127.9.9.9]", true}, {"LOCALHOST", false},      {"localhost.", false},
      {"127.1", false},            {"127.evil.example", false}, {"128.0.0.1", false},
      {"::", false},               {"0.0.0.0", false},        {"::ffff:10.0.0.1", false},
      {"[::1", false},             {"", false},               {"example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace pravellix
