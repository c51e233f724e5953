// The registration update against a real HTTPS server.
#include <gtest/gtest.h>

#include "webapi/api_requests.h"
#include "webapi/service_fixture.h"

namespace pravellix::webapi {
namespace {

class UpdateTest : public ServiceApiTest {
 protected:
  // The subdomain holds characters that the JSON encoder escapes, so the encoding shows in the
  // body. The key comes back in the Authorization header and 42 in the request path.
  TunnelConnection Connection() const {
    return TunnelConnection{{"id-1", "<b>&sub", "host.example", 8080}, "the-key", 42};
  }
  const std::string kBody =
      "{\"identifier\":\"id-1\",\"subdomain\":\"\\u003cb\\u003e\\u0026sub\","
      "\"hostname\":\"host.example\",\"port\":8080}\n";
};

TEST_F(UpdateTest, SendsThePutWithTheEncodedRegistration) {
  // Must come before the update call, because it also points the API host at the new server.
  StartService([](const RecordedRequest&) {
    CannedResponse r;
    r.body = R"({"identifier":"id-2","subdomain":"s2","hostname":"h2","port":1})";
    return r;
  });
  auto [registration, error] = Connection().UpdateHostRegistrationBlocking(Bounded());
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(registration, (HostRegistration{"id-2", "s2", "h2", 1}));

  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/api/projects/42/tunnel");
  EXPECT_EQ(requests[0].body, kBody);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer the-key");
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(kBody.size()));
  // Comparing the full set of names also catches an extra header, such as a content type.
  EXPECT_EQ(HeaderNames(requests[0]),
            (std::set<std::string>{"host", "authorization", "user-agent", "content-length"}));
}

// Unlike FormFollowUp, which turns a PUT into GET on 301 and 302, the update repeats method and
// body for all five statuses.
TEST_F(UpdateTest, EveryRedirectKindArrivesAsTheSamePut) {
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    // Any target but /moved is redirected, so the second request ends the chain. Each pass starts
    // a new server, which is why the count below is 2 every time.
    StartService([status](const RecordedRequest& request) {
      CannedResponse r;
      if (request.target != "/moved") {
        r.status = status;
        r.headers = {{"Location", "/moved"}};
      }
      return r;
    });
    auto [registration, error] = Connection().UpdateHostRegistrationBlocking(Bounded());
    ASSERT_FALSE(error) << error.Text();
    auto requests = service_->Requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].target, "/moved");
    EXPECT_EQ(requests[1].method, "PUT") << status;
    EXPECT_EQ(requests[1].body, kBody) << status;
    EXPECT_EQ(requests[1].Header("Authorization"), "Bearer the-key") << status;
    EXPECT_EQ(HeaderNames(requests[1]),
              (std::set<std::string>{"host", "authorization", "user-agent", "content-length"}));
  }
}

// The first JSON value in the body fills the record whatever the status, and on an error status
// the text left over becomes the error: 409 with a record and "conflict" yields both. With status
// 200, an undecodable body gives an empty record and no error.
TEST_F(UpdateTest, BodyIsDecodedBeforeTheStatusCounts) {
  struct Case {
    unsigned status;
    std::string body;
    HostRegistration expected;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {200, R"({"identifier":"i"})", {"i", "", "", 0}, std::nullopt},
      {200, "garbage", {}, std::nullopt},
      {409, "{\"identifier\":\"i\"}\nconflict", {"i", "", "", 0}, "conflict"},
      {500, "internal failure", {}, "internal failure"},
      {403, "", {}, ""},
  };
  for (const auto& c : cases) {
    StartService([&c](const RecordedRequest&) {
      CannedResponse r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto [registration, error] = Connection().UpdateHostRegistrationBlocking(Bounded());
    EXPECT_EQ(registration, c.expected) << c.body;
    // Presence is checked apart from the text, since the 403 with an empty body is an error whose
    // text is empty.
    ASSERT_EQ(static_cast<bool>(error), c.error.has_value()) << c.body;
    if (c.error) {
      EXPECT_EQ(error.Text(), *c.error);
    }
  }
}

TEST_F(UpdateTest, NoAnswerGivesAnEmptyRecordAndTheClientError) {
  std::string host_port;
  {
    // The server lives only for this block: it supplies a port on which nothing listens once it is
    // destroyed. Its null handler is never needed, as no request is sent to it.
    auto gone = StartServer(nullptr);
    host_port = gone->HostPort();
  }
  ScopedEnv api("PRAVELLIX_API_HOST", host_port);
  auto [registration, error] = Connection().UpdateHostRegistrationBlocking(Bounded());
  EXPECT_EQ(registration, HostRegistration{});
  // Only the start is compared, because the rest is the client's own description of the failed
  // connection.
  EXPECT_TRUE(error.Text().starts_with("Put https://" + host_port + "/api/projects/42/tunnel: "))
      << error.Text();
}

}  // namespace
}  // namespace pravellix::webapi
