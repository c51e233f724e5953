// What the lookup and the registration update have in common, checked over both: redirect limits,
// trust, refused connections and keys that would break the header block.
#include <gtest/gtest.h>

#include <functional>

#include "webapi/api_requests.h"
#include "webapi/service_fixture.h"
#include "support/closed_port.h"

namespace pravellix::webapi {
namespace {

// One of the two requests, made with a given key and the test's bounds.
struct ApiCall {
  // Also the last part of the generated test names, so it has to be unique and made of letters,
  // digits or underscores.
  std::string name;
  std::string method;  // as the error texts name it
  std::string body;    // what the request sends
  std::function<std::pair<HostRegistration, Error>(const std::string& key, RequestControls)> run;
};

// Compared byte for byte, including the order of the keys and the newline at the end. The values
// are those of the connection that the update call builds below.
const std::string kUpdateBody =
    "{\"identifier\":\"id-1\",\"subdomain\":\"sub\",\"hostname\":\"host.example\",\"port\":8080}\n";

// The table copies kUpdateBody while it is being initialised, so that string has to be defined
// above it.
const ApiCall kCalls[] = {
    {"lookup", "Get", "",
     [](const std::string& key, RequestControls controls) {
       // Both calls use project 42, the id in the URLs that the tests expect in error texts.
       return LookupHostRegistrationBlocking(key, 42, controls);
     }},
    {"update", "Put", kUpdateBody,
     [](const std::string& key, RequestControls controls) {
       TunnelConnection connection{{"id-1", "sub", "host.example", 8080}, key, 42};
       return connection.UpdateHostRegistrationBlocking(controls);
     }},
};

class BothRequestsTest : public ServiceApiTest, public ::testing::WithParamInterface<ApiCall> {
 protected:
  std::pair<HostRegistration, Error> Call(const std::string& key = "key") {
    return GetParam().run(key, Bounded());
  }
};

TEST_P(BothRequestsTest, TheTenthRedirectIsRefused) {
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(status);
    StartService([status](const RecordedRequest& request) {
      CannedResponse r;
      r.status = status;
      // Each answer adds one x to the target, so the URL counts the redirects. The requests arrive
      // with zero to nine x's, and the tenth answer names the URL with ten, which is the one in
      // the error text and is never requested.
      r.headers = {{"Location", request.target + "x"}};
      return r;
    });
    auto [registration, error] = Call();
    EXPECT_EQ(error.Text(),
              GetParam().method + " " + ResourceUrl(42) + "xxxxxxxxxx: stopped after 10 redirects");
    EXPECT_EQ(registration, HostRegistration{});
    auto requests = service_->Requests();
    // The first request and nine follow-ups.
    ASSERT_EQ(requests.size(), 10u);
    // A redirect never turns the update into a request without its body.
    for (const auto& r : requests) EXPECT_EQ(r.body, GetParam().body);
  }
}

// The account's key goes along on a redirect only where scheme, host and port are those of the
// first request; the rest of the follow-up (method, body, other headers) is the same everywhere.
TEST_P(BothRequestsTest, AuthorizationStaysWithItsOrigin) {
  struct Case {
    const char* name;
    std::function<std::string(const TestHttpServer& service, const TestHttpServer& other_tls,
                              const TestHttpServer& other_plain)>
        location;
    bool to_other_tls;    // the follow-up reaches `other_tls`, else `other_plain` or the service itself
    bool to_other_plain;
    bool authorization_expected;
  };
  // The localhost case reaches the very same server on the same port, so only the host's spelling
  // differs; that alone is enough to withhold the key.
  const std::vector<Case> cases = {
      {"same scheme, host and port",
       [](const auto& service, const auto&, const auto&) { return service.BaseUrl() + "/moved"; }, false, false,
       true},
      {"another host name for the same server",
       [](const auto& service, const auto&, const auto&) {
         return "https://localhost:" + std::to_string(service.Port()) + "/moved";
       },
       false, false, false},
      {"another port", [](const auto&, const auto& other, const auto&) { return other.BaseUrl() + "/moved"; },
       true, false, false},
      {"plain http", [](const auto&, const auto&, const auto& plain) { return plain.BaseUrl() + "/moved"; },
       false, true, false},
  };
  for (const Case& c : cases) {
    // Many clients turn a redirected request into a GET on 302, while 307 demands the same method.
    // Here both have to keep method and body.
    for (unsigned status : {302u, 307u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(status));
      auto arrived = [](const RecordedRequest&) {
        CannedResponse r;
        r.body = R"({"identifier":"moved"})";
        return r;
      };
      auto other_tls = StartServer(arrived);
      auto other_plain = StartServer(arrived, false);
      // The target contains ports that are known only once the servers run, so the handler gets a
      // shared string that is filled in after StartService and before the call.
      auto location = std::make_shared<std::string>();
      StartService([location, arrived, status](const RecordedRequest& request) {
        // In the first two cases the redirect leads back to this server. Without this line it
        // would redirect /moved to itself until the limit.
        if (request.target == "/moved") return arrived(request);
        CannedResponse r;
        r.status = status;
        r.headers = {{"Location", *location}};
        return r;
      });
      *location = c.location(*service_, *other_tls, *other_plain);
      auto [registration, error] = Call();
      ASSERT_FALSE(error) << error.Text();
      EXPECT_EQ(registration.Identifier, "moved");
      const TestHttpServer& target = c.to_other_tls ? *other_tls : c.to_other_plain ? *other_plain : *service_;
      auto requests = target.Requests();
      ASSERT_FALSE(requests.empty());
      // The last request is taken because the service itself has also recorded the first one,
      // which was redirected.
      const RecordedRequest& follow_up = requests.back();
      EXPECT_EQ(follow_up.target, "/moved");
      EXPECT_EQ(follow_up.method, GetParam().method == "Get" ? "GET" : "PUT");
      EXPECT_EQ(follow_up.body, GetParam().body);
      EXPECT_EQ(follow_up.HasHeader("Authorization"), c.authorization_expected);
      if (c.authorization_expected) {
        EXPECT_EQ(follow_up.Header("Authorization"), "Bearer key");
      }
    }
  }
}

TEST_P(BothRequestsTest, UntrustedCertificateIsRefused) {
  StartService([](const RecordedRequest&) { return CannedResponse{}; });
  TestCertificate stranger;
  // Trust now rests on a certificate that has nothing to do with the service's own, so the
  // handshake has to fail.
  ScopedEnv trust("SSL_CERT_FILE", stranger.CertPath());
  auto [registration, error] = Call();
  const std::string prefix = GetParam().method + " " + ResourceUrl(42) + ": ";
  // The reason after the prefix comes from the TLS library, so the test asks only that there is
  // one.
  EXPECT_TRUE(error.Text().starts_with(prefix)) << error.Text();
  EXPECT_GT(error.Text().size(), prefix.size());
  // The connection fails before a request is sent, so the key does not reach the server.
  EXPECT_EQ(service_->RequestCount(), 0u);
}

TEST_P(BothRequestsTest, RefusedConnectionNamesMethodAndUrl) {
  pravellix::testing::ClosedPort closed;
  // The URL in the error follows this setting, which is why the prefix is built from the closed
  // address and not with ResourceUrl.
  ScopedEnv api("PRAVELLIX_API_HOST", closed.Address());
  auto [registration, error] = Call();
  const std::string prefix = GetParam().method + " https://" + closed.Address() + "/api/projects/42/tunnel: ";
  EXPECT_TRUE(error.Text().starts_with(prefix)) << error.Text();
  EXPECT_GT(error.Text().size(), prefix.size());
}

TEST_P(BothRequestsTest, KeysThatWouldInjectHeadersAreRejected) {
  StartService([](const RecordedRequest&) { return CannedResponse{}; });
  // The length is given for the key with a zero byte, because a plain literal would end at that
  // byte and leave "k", a valid key.
  for (const std::string& key :
       std::vector<std::string>{"k\r\nX-Injected: 1", std::string("k\0x", 3), "k\n"}) {
    auto [registration, error] = Call(key);
    EXPECT_EQ(error.Text(), GetParam().method + " " + ResourceUrl(42) +
                                ": invalid header field value for \"Authorization\"");
  }
  // The service was running and would have answered, so a count of zero shows that the key was
  // refused before anything was sent.
  EXPECT_EQ(service_->RequestCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, BothRequestsTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<ApiCall>& info) { return info.param.name; });

}  // namespace
}  // namespace pravellix::webapi
