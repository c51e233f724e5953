// The lookup against a real HTTPS server: what goes out, how answers become results or errors.
#include <gtest/gtest.h>

#include "webapi/api_requests.h"
#include "webapi/service_fixture.h"

namespace pravellix::webapi {
namespace {

CannedResponse Answer(unsigned status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class LookupTest : public ServiceApiTest {};

TEST_F(LookupTest, SendsGetWithAuthorizationAndNoOtherHeaderOfItsOwn) {
  StartService([](const RecordedRequest&) {
    return Answer(200, R"({"identifier":"id-9","subdomain":"sub","hostname":"h.example","port":443})");
  });
  auto [registration, error] = LookupHostRegistrationBlocking("secret-key", 7, Bounded());
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(registration, (HostRegistration{"id-9", "sub", "h.example", 443}));

  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/projects/7/tunnel");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer secret-key");
  // The names are compared as a whole set, so a header that the HTTP library adds by itself fails
  // the test just as a missing one does.
  EXPECT_EQ(HeaderNames(requests[0]), (std::set<std::string>{"host", "authorization", "user-agent"}));
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(LookupTest, LongKeysGoAsJwtAndNegativeIdsStayInThePath) {
  StartService([](const RecordedRequest&) { return Answer(200, "{}"); });
  // A key of 61 characters goes out as JWT, while the 10 characters of "secret-key" in the test
  // above go out as Bearer.
  const std::string key(61, 'j');
  auto [registration, error] = LookupHostRegistrationBlocking(key, -5, Bounded());
  ASSERT_FALSE(error) << error.Text();
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/projects/-5/tunnel");
  EXPECT_EQ(requests[0].Header("Authorization"), "JWT " + key);
}

// Any status but 200 in these cases makes the body the error text, unchanged down to its line
// feed, and leaves the record empty even if the body would decode. The 404 row has an empty text
// and is still an error, so callers must test the error itself and not its text. With 200, a body
// that is not JSON gives an empty record and no error.
TEST_F(LookupTest, AnswersBecomeRecordsOrErrors) {
  struct Case {
    unsigned status;
    std::string body;
    HostRegistration expected;
    std::optional<std::string> error;  // nullopt: success
  };
  const std::vector<Case> cases = {
      {401, "invalid api key\n", {}, "invalid api key\n"},
      {404, "", {}, ""},
      {500, R"({"identifier":"not-decoded"})", {}, R"({"identifier":"not-decoded"})"},
      {200, "null", {}, std::nullopt},
      {200, "[]", {}, std::nullopt},
      {200, "not json at all", {}, std::nullopt},
      {200, R"({"Identifier":"i","SubDomain":"s","other":1,"port":"x"})", {"i", "s", "", 0}, std::nullopt},
      {200, "{\"identifier\":\"first\"}\n{\"identifier\":\"second\"}", {"first", "", "", 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    StartService([&c](const RecordedRequest&) { return Answer(c.status, c.body); });
    auto [registration, error] = LookupHostRegistrationBlocking("k", 1, Bounded());
    EXPECT_EQ(registration, c.expected) << c.status << " " << c.body;
    ASSERT_EQ(static_cast<bool>(error), c.error.has_value()) << c.status << " " << c.body;
    if (c.error) {
      EXPECT_EQ(error.Text(), *c.error);
    }
  }
}

TEST_F(LookupTest, UnreadableBodyReportsTheStatusLine) {
  StartService([](const RecordedRequest&) {
    // 3 << 20 is 3 MiB. Since such a body cannot serve as the error text, the status line stands
    // in for it, with the reason that the server sent and not the usual phrase for 503.
    CannedResponse r = Answer(503, std::string(3 << 20, 'x'));  // beyond what is read
    r.reason = "Gone Fishing";
    return r;
  });
  auto [registration, error] = LookupHostRegistrationBlocking("k", 1, Bounded());
  EXPECT_EQ(error.Text(), "503 Gone Fishing");
}

// The five bytes that did arrive are dropped: a partial body is not shown as if it were the
// service's whole message.
TEST_F(LookupTest, BodyCutShortReportsTheStatusLine) {
  StartService([](const RecordedRequest&) {
    CannedResponse r = Answer(502, "short");
    r.headers = {{"Content-Length", "100"}};  // promises more than it sends, then closes
    r.close = true;
    return r;
  });
  auto [registration, error] = LookupHostRegistrationBlocking("k", 1, Bounded());
  EXPECT_EQ(error.Text(), "502 Bad Gateway");
}

// A chain of `redirects` redirect answers, then the registration.
TestHttpServer::Handler RedirectChain(int redirects, unsigned status, std::string absolute_base) {
  // With 9 redirects, the first request has no "/hop/" in its path and counts as hop 0, which
  // leads to /hop/1, and so on until /hop/9 gives the registration. Everything is captured by
  // value because the handler outlives this call.
  return [=](const RecordedRequest& request) {
    int hop = 0;
    // 5 is the length of "/hop/", so "/hop/3" gives 3.
    if (request.target.starts_with("/hop/")) hop = std::stoi(request.target.substr(5));
    if (hop >= redirects) return Answer(200, R"({"identifier":"arrived"})");
    CannedResponse r = Answer(status, "moved");
    // Alternate relative and absolute locations: both must resolve.
    std::string path = "/hop/" + std::to_string(hop + 1);
    r.headers = {{"Location", hop % 2 ? absolute_base + path : path}};
    return r;
  };
}

TEST_F(LookupTest, NineRedirectsAreFollowedWithTheFirstHeaders) {
  // The chain needs its own base URL for absolute locations, so the handler is set afterwards.
  auto handler = std::make_shared<TestHttpServer::Handler>();
  // The server needs a handler to start, but its URL is known only once it runs. The shared
  // pointer closes that circle; the real handler must be in place before the first request.
  auto chain = StartServer([handler](const RecordedRequest& r) { return (*handler)(r); });
  *handler = RedirectChain(9, 302, chain->BaseUrl());
  ScopedEnv api("PRAVELLIX_API_HOST", chain->HostPort());

  auto [registration, error] = LookupHostRegistrationBlocking("key", 7, Bounded());
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(registration.Identifier, "arrived");
  auto requests = chain->Requests();
  // The first request and one for each of the nine redirects.
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    // The key goes along on each hop; the absolute locations name the same server as the relative
    // ones.
    EXPECT_EQ(r.Header("Authorization"), "Bearer key") << r.target;
    EXPECT_EQ(HeaderNames(r), (std::set<std::string>{"host", "authorization", "user-agent"}));
  }
  EXPECT_EQ(requests[9].target, "/hop/9");
}

TEST_F(LookupTest, ConnectionsAreReusedBetweenRequests) {
  StartService([](const RecordedRequest&) { return Answer(200, "{}"); });
  for (int i = 0; i < 3; ++i) {
    auto [registration, error] = LookupHostRegistrationBlocking("k", i, Bounded());
    ASSERT_FALSE(error) << error.Text();
  }
  EXPECT_EQ(service_->RequestCount(), 3u);
  // Three blocking calls in a row use one connection, so it has to outlive the single call. The
  // project ids differ, which shows that reuse does not depend on the path.
  EXPECT_EQ(service_->ConnectionCount(), 1u);
}

}  // namespace
}  // namespace pravellix::webapi
