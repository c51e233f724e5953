// Which follow-ups of a redirect count as the first request's origin, and so carry its credential.
#include "webapi/redirect_rules.h"

#include <gtest/gtest.h>

namespace pravellix::webapi {
namespace {

TEST(SameOrigin, SchemeHostAndEffectivePortMustAllMatch) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://api.example/x", "https://api.example/y?z", true},
      {"https://api.example/x", "https://api.example:443/x", true},
      {"https://API.Example/x", "https://api.example/x", true},
      {"https://127.0.0.1:8443/x", "https://127.0.0.1:8443/other", true},
      {"https://[::1]:8443/x", "https://[::1]:8443/y", true},
      {"https://api.example/x", "http://api.example/x", false},
      {"https://api.example/x", "https://api.example:8443/x", false},
      {"https://api.example:80/x", "http://api.example/x", false},
      {"https://127.0.0.1:8443/x", "https://localhost:8443/x", false},
      {"https://api.example/x", "https://api.example.evil/x", false},
      {"https://api.example/x", "https://evil.example/x", false},
      {"https://api.example/x", "not a url", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " | " << c.b;
    // The swapped call checks that the answer does not depend on which URL comes first.
    EXPECT_EQ(SameOrigin(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

// The status picks the method and the URL decides on the credential, independently: a 302 within
// the origin turns PUT into GET yet keeps Authorization, while a 307 elsewhere stays PUT and loses
// it.
TEST(FormFollowUp, AuthorizationIsWithheldFromAnotherOrigin) {
  const HttpRequest first{
      "PUT", "https://api.example/r", {{"Authorization", "Bearer k"}, {"X-Other", "1"}}, std::string("body")};
  struct Case {
    long status;
    std::string url;
    bool authorization;
    std::string method;
  };
  const std::vector<Case> cases = {
      {307, "https://api.example:443/moved", true, "PUT"},
      {302, "https://api.example/moved", true, "GET"},
      {307, "https://elsewhere.example/moved", false, "PUT"},
      {308, "https://api.example:8443/moved", false, "PUT"},
      {301, "http://api.example/moved", false, "GET"},
  };
  for (const auto& c : cases) {
    HttpRequest next = FormFollowUp(first, first, c.status, c.url);
    EXPECT_EQ(next.method, c.method) << c.url;
    // The whole header collection is compared, so X-Other must survive a change of origin too.
    HttpHeaders expected = {{"Authorization", "Bearer k"}, {"X-Other", "1"}};
    if (!c.authorization) expected = {{"X-Other", "1"}};
    EXPECT_EQ(next.headers, expected) << c.url;
  }
}

}  // namespace
}  // namespace pravellix::webapi
