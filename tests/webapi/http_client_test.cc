// The HTTP client's own behaviour: proxies from the environment, cancellation and time limits, and
// the awaitable forms that keep the event loop free.
#include "webapi/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "webapi/api_requests.h"
#include "webapi/own_loop.h"
#include "webapi/proxy_environment.h"
#include "webapi/service_fixture.h"

namespace pravellix::webapi {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

class HttpClientTest : public ServiceApiTest {};

HttpRequest Get(std::string url) {
  return HttpRequest{"GET", std::move(url), {}, std::nullopt};
}

// One call on an event loop of its own, to its end.
std::pair<HttpAnswer, Error> Send(HttpRequest request, RedirectPolicy policy, HttpCallOptions options) {
  return RunOnOwnLoop(SendHttpRequest(std::move(request), std::move(policy), std::move(options)));
}

// Limits a call to 20 s, so that a client that hangs fails its test instead of holding up the
// whole run.
HttpCallOptions BoundedOptions() {
  HttpCallOptions options;
  options.total_limit = 20s;
  return options;
}

TEST(ProxyFromEnvironment, HttpsFallsBackToHttpProxyAndLoopbackIsDirect) {
  struct Case {
    std::optional<std::string> https_upper, https_lower, http_upper, http_lower;
    std::string scheme, host, expected;
  };
  const std::vector<Case> cases = {
      {"hs:1", "hl:2", "h:3", "l:4", "https", "api.example", "hs:1"},
      {std::nullopt, "hl:2", "h:3", "l:4", "https", "api.example", "hl:2"},
      {"", std::nullopt, "h:3", "l:4", "https", "api.example", "h:3"},
      {std::nullopt, std::nullopt, std::nullopt, "l:4", "https", "api.example", "l:4"},
      {"hs:1", "hl:2", std::nullopt, std::nullopt, "http", "api.example", ""},
      {"hs:1", std::nullopt, "h:3", std::nullopt, "http", "api.example", "h:3"},
      {"hs:1", std::nullopt, "h:3", std::nullopt, "https", "localhost", ""},
      {"hs:1", std::nullopt, "h:3", std::nullopt, "https", "127.0.0.9", ""},
      {"hs:1", std::nullopt, "h:3", std::nullopt, "https", "[::1]", ""},
      {"hs:1", std::nullopt, "h:3", std::nullopt, "https", "128.0.0.1", "hs:1"},
  };
  for (const auto& c : cases) {
    // Each case says something about all four variables, so that none is left to what the machine
    // running the test happens to have set.
    testing::ScopedEnv a("HTTPS_PROXY", c.https_upper), b("https_proxy", c.https_lower),
        d("HTTP_PROXY", c.http_upper), e("http_proxy", c.http_lower);
    EXPECT_EQ(ProxyFromEnvironment(c.scheme, c.host).proxy, c.expected) << c.scheme << " " << c.host;
  }
  // With both spellings present the upper-case one is taken, the same preference as for the proxy
  // variables.
  testing::ScopedEnv upper("NO_PROXY", "a.example"), lower("no_proxy", "b.example");
  EXPECT_EQ(ProxyFromEnvironment("https", "x").no_proxy, "a.example");
}

// Which requests go through the proxy that the environment names, and how.
TEST_F(HttpClientTest, RequestsTakeTheRouteTheEnvironmentGives) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // "{proxy}" stands for the proxy's URL
    std::string url;                                       // "{service}" stands for the service's URL
    int proxy_status;                                      // what the proxy answers
    std::string error_prefix;                              // empty: the call succeeds with 200
    std::string proxied;  // "METHOD target" the proxy received; empty: it received nothing
  };
  // Names under .invalid never resolve. A 200 for such a host therefore shows that the proxy
  // answered, and a direct attempt ends in an error that starts with the request's method and URL.
  // In the https case the proxy refuses the CONNECT with 403, so the call fails although the proxy
  // did receive it. The loopback case names a proxy at port 1; a client that went there would not
  // reach the service.
  const std::vector<Case> cases = {
      {"plain http goes through HTTP_PROXY",
       {{"HTTP_PROXY", "{proxy}"}},
       "http://service.invalid/path",
       200,
       "",
       "GET http://service.invalid/path"},
      {"https uses http_proxy when no HTTPS proxy is set",
       {{"http_proxy", "{proxy}"}},
       "https://service.invalid/api",
       403,
       "Get https://service.invalid/api: ",
       "CONNECT service.invalid:443"},
      {"no_proxy hosts are reached directly",
       {{"HTTP_PROXY", "{proxy}"}, {"no_proxy", "service.invalid"}},
       "http://service.invalid/path",
       200,
       "Get http://service.invalid/path: ",
       ""},
      {"loopback is never proxied", {{"HTTPS_PROXY", "http://127.0.0.1:1"}}, "{service}/x", 200, "", ""},
  };
  StartService([](const RecordedRequest&) { return CannedResponse{}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service lives through all cases, so only the growth of its count says something about
    // this one. The proxy is started anew for each case and counts from zero.
    const size_t served_before = service_->RequestCount();
    auto proxy = StartServer(
        [status = c.proxy_status](const RecordedRequest&) {
          CannedResponse r;
          r.status = status;
          r.close = status != 200;
          return r;
        },
        false);
    // Kept in a vector so that the settings outlast the loop that makes them and are still in
    // force during the call below.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value == "{proxy}" ? proxy->BaseUrl() : value));
    }
    std::string url = c.url;
    // 9 is the length of "{service}": "{service}/x" becomes the service's base URL followed by
    // "/x".
    if (url.rfind("{service}", 0) == 0) url = service_->BaseUrl() + url.substr(9);
    auto [answer, error] = Send(Get(url), nullptr, BoundedOptions());
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(error) << error.Text();
      EXPECT_EQ(answer.status, 200);
    } else {
      EXPECT_TRUE(error.Text().starts_with(c.error_prefix)) << error.Text();
    }
    auto requests = proxy->Requests();
    if (c.proxied.empty()) {
      EXPECT_EQ(requests.size(), 0u);
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method + " " + requests[0].target, c.proxied);
    }
    // Only a URL that starts with the service's own address may reach it: one more request in the
    // loopback case, none in the three .invalid cases.
    EXPECT_EQ(service_->RequestCount() - served_before, url.rfind(service_->BaseUrl(), 0) == 0 ? 1u : 0u);
  }
}

// The error names the file URL and not the one first asked for: the failure belongs to the
// redirect's target, and the 302 is not handed back as an answer.
TEST_F(HttpClientTest, OnlyHttpAndHttpsLocationsAreFollowed) {
  StartService([](const RecordedRequest&) {
    CannedResponse r;
    r.status = 302;
    r.headers = {{"Location", "file:///etc/passwd"}};
    return r;
  });
  auto [answer, error] = Send(Get(service_->BaseUrl() + "/x"), nullptr, BoundedOptions());
  EXPECT_TRUE(error.Text().starts_with("Get file:///etc/passwd: ")) << error.Text();
}

// Without a Location there is nowhere to go, so the 302 counts as an ordinary answer: no error,
// and status, status line and body all reach the caller.
TEST_F(HttpClientTest, RedirectWithoutLocationIsTheAnswer) {
  StartService([](const RecordedRequest&) {
    CannedResponse r;
    r.status = 302;
    r.body = "no location";
    return r;
  });
  auto [answer, error] = Send(Get(service_->BaseUrl() + "/x"), nullptr, BoundedOptions());
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.status_line, "302 Found");
  EXPECT_EQ(answer.body, "no location");
}

// Waits (bounded) until `server` has received a request.
void AwaitRequest(const TestHttpServer& server) {
  // 2000 pauses of 5 ms make a wait of about 10 s at most. A failed ASSERT leaves only this
  // helper, so the calling test still goes on to stop its loop and join its thread.
  for (int i = 0; i < 2000 && server.RequestCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(server.RequestCount(), 0u);
}

TEST_F(HttpClientTest, CancellingEndsAHangingLookup) {
  StartService([](const RecordedRequest&) {
    CannedResponse r;
    r.never_answer = true;
    return r;
  });
  // The lookup runs on a loop of its own thread; the stop request is emitted on that loop, as
  // cancellation signals are.
  net::io_context loop;
  net::cancellation_signal stop;
  std::optional<std::pair<HostRegistration, Error>> result;
  net::co_spawn(
      loop, LookupHostRegistration("k", 5, Bounded()),
      net::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, std::pair<HostRegistration, Error> r) {
        result = std::move(r);
        // Makes run_for return at once, even if other work is left on the loop.
        loop.stop();
      }));
  // The lookup is put on the loop before the thread starts, because run_for returns immediately
  // when a loop has no work.
  std::thread runner([&] { loop.run_for(30s); });
  AwaitRequest(*service_);
  net::post(loop, [&] { stop.emit(net::cancellation_type::terminal); });
  // The result is written on the runner's thread; joining it first makes the reads below free of a
  // race.
  runner.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->second.Text(), "Get " + ResourceUrl(5) + ": request canceled");
}

// Nobody cancels this call, so its own 300 ms limit has to end it. The text differs from the
// "request canceled" of an aborted call, which lets callers tell the two apart.
TEST_F(HttpClientTest, TotalLimitEndsAHangingUpdate) {
  StartService([](const RecordedRequest&) {
    CannedResponse r;
    r.never_answer = true;
    return r;
  });
  RequestControls controls;
  controls.total_limit = 300ms;
  TunnelConnection connection{{}, "k", 6};
  auto [registration, error] = connection.UpdateHostRegistrationBlocking(controls);
  EXPECT_EQ(error.Text(), "Put " + ResourceUrl(6) + ": request time limit exceeded");
}

TEST_F(HttpClientTest, AStalledTlsHandshakeIsGivenUp) {
  // A listener that is never accepted from: the kernel completes TCP connections into its backlog,
  // and the client's TLS hello is never answered.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // The address was bound with port 0, which leaves the choice of a free port to the kernel.
  // Reading it back here gives the port that the client must connect to.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string host_port = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ScopedEnv api("PRAVELLIX_API_HOST", host_port);
  RequestControls controls;
  controls.total_limit = 30s;  // bounds the test should the handshake limit fail
  // The handshake has a limit of its own, shorter than the 30 s given here. That is why the
  // expected text speaks of the handshake and not of the request time limit.
  auto [registration, error] = LookupHostRegistrationBlocking("k", 1, controls);
  close(listener);
  EXPECT_EQ(error.Text(), "Get https://" + host_port + "/api/projects/1/tunnel: TLS handshake timeout");
}

TEST_F(HttpClientTest, TheHandshakeLimitEndsWithTheHandshake) {
  // The handshake completes and the service then holds the request: only the call's own limit,
  // past the handshake limit, may end it.
  StartService([](const RecordedRequest&) {
    CannedResponse r;
    r.never_answer = true;
    return r;
  });
  RequestControls controls;
  // If the handshake limit kept running after the handshake, the call would end before these 11 s
  // and with the handshake's message. The price is a test that takes at least that long.
  controls.total_limit = 11s;
  auto [registration, error] = LookupHostRegistrationBlocking("k", 2, controls);
  EXPECT_EQ(error.Text(), "Get " + ResourceUrl(2) + ": request time limit exceeded");
}

TEST_F(HttpClientTest, AwaitedRequestsLeaveTheEventLoopFree) {
  // The server holds its answer until a coroutine on the event loop has run while the lookup was
  // outstanding; a lookup that blocked the loop would time out here instead.
  std::promise<void> loop_ran;
  // A shared future can be copied, so the handler holds one by value while the promise stays with
  // the test.
  auto loop_ran_future = loop_ran.get_future().share();
  StartService([loop_ran_future](const RecordedRequest&) {
    CannedResponse r;
    // Blocks the thread that runs the handler, so that must not be the thread of the loop under
    // test: the promise is fulfilled from there.
    if (loop_ran_future.wait_for(10s) == std::future_status::ready) {
      r.body = R"({"identifier":"off-loop"})";
    } else {
      r.status = 500;
      r.body = "the event loop was blocked";
    }
    return r;
  });

  net::io_context loop;
  std::optional<std::pair<HostRegistration, Error>> result;
  net::co_spawn(loop, LookupHostRegistration("k", 8, Bounded()),
                [&](std::exception_ptr, std::pair<HostRegistration, Error> r) { result = r; });
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(loop);
        // Polls in steps of 5 ms. Each co_await gives the loop back, so the lookup can move on and
        // send the request that ends this wait.
        while (service_->RequestCount() == 0) {
          timer.expires_after(5ms);
          co_await timer.async_wait(net::use_awaitable);
        }
        loop_ran.set_value();
      },
      [](std::exception_ptr) {});
  // Longer than the 10 s that the handler waits, so that a blocked loop shows up as the 500 answer
  // and its text instead of as a missing result.
  loop.run_for(20s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->second) << result->second.Text();
  EXPECT_EQ(result->first.Identifier, "off-loop");
}

}  // namespace
}  // namespace pravellix::webapi

namespace pravellix::webapi {
namespace {

TEST_F(HttpClientTest, ConcurrentRequestsShareThePool) {
  StartService([](const RecordedRequest& request) {
    CannedResponse r;
    // Echoes method and path, so each caller can check that it got its own answer. Call 3, for
    // instance, expects "PUT/api/projects/3/tunnel" and would notice the answer to call 5.
    r.body = R"({"identifier":")" + request.method + request.target + R"("})";
    return r;
  });
  net::io_context loop;
  constexpr int kCalls = 16;
  int succeeded = 0;
  // All calls of a batch start together; each batch runs to its end.
  auto run_batch = [&] {
    for (int i = 0; i < kCalls; ++i) {
      // The number is captured by value because the loop variable is gone when the answers arrive.
      // The success counter is shared by reference, and needs no lock since the callbacks all run
      // on the one thread that drives the loop.
      auto check = [&, i](std::exception_ptr, std::pair<HostRegistration, Error> r) {
        const std::string method = i % 2 ? "PUT" : "GET";
        EXPECT_FALSE(r.second) << r.second.Text();
        EXPECT_EQ(r.first.Identifier, method + "/api/projects/" + std::to_string(i) + "/tunnel");
        ++succeeded;
      };
      // Odd numbers are updates and even ones lookups, so a batch of 16 mixes eight of each over
      // the same connections.
      if (i % 2) {
        TunnelConnection connection{{"id", "s", "h", i}, "k", i};
        net::co_spawn(loop, connection.UpdateHostRegistration(Bounded()), check);
      } else {
        net::co_spawn(loop, LookupHostRegistration("k", i, Bounded()), check);
      }
    }
    loop.run_for(40s);
    // A loop that ran out of work stays stopped. Without the restart the second batch's run_for
    // would return at once and none of its calls would run.
    loop.restart();
  };
  run_batch();
  EXPECT_EQ(succeeded, kCalls);
  EXPECT_EQ(service_->RequestCount(), static_cast<size_t>(kCalls));
  // One connection per call is the upper bound. There may be fewer, as a call can take over a
  // connection that an earlier one has already given back.
  EXPECT_LE(service_->ConnectionCount(), static_cast<size_t>(kCalls));
  // Connections return to the shared pool: the second batch finds enough of them idle there and
  // opens none.
  const size_t connections = service_->ConnectionCount();
  run_batch();
  // The counters are not reset between the batches, hence twice the number of calls.
  EXPECT_EQ(succeeded, 2 * kCalls);
  EXPECT_EQ(service_->RequestCount(), static_cast<size_t>(2 * kCalls));
  EXPECT_EQ(service_->ConnectionCount(), connections);
}

}  // namespace
}  // namespace pravellix::webapi
