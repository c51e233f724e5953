// A tunnel set up from a project id: lookup against a recording HTTPS web API, the tunnel served by
// the reference service's tunnel server in this process, and what the user sees on standard output.
#include "command/tunnel_by_project.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "server/server.h"
#include "stdout_capture.h"
#include "support/scoped_env.h"
#include "support/test_certificate.h"
#include "support/test_http_server.h"

namespace pravellix::command {
namespace {

namespace net = boost::asio;
using pravellix::testing::CannedResponse;
using pravellix::testing::RecordedRequest;
using pravellix::testing::ScopedEnv;
using pravellix::testing::StdoutCapture;
using pravellix::testing::TestCertificate;
using pravellix::testing::TestHttpServer;

const char* kRegistration = R"({"identifier":"id1","subdomain":"sub1","hostname":"sub1.example","port":443})";

// Runs `loop` until `done` holds or `limit` passes; returns whether `done` held.
bool RunUntil(net::io_context& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.run_for(std::chrono::milliseconds(20));
    loop.restart();
  }
  return true;
}

size_t CountPuts(const TestHttpServer& api) {
  auto requests = api.Requests();
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                           [](const RecordedRequest& r) { return r.method == "PUT"; }));
}

bool HasLine(const StdoutCapture& out, const std::string& line) {
  auto lines = out.Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class TunnelByProjectTest : public ::testing::Test {
 protected:
  // `lookup_answer` is what the web API answers to the GET; the first `silent_updates` PUTs get
  // no answer at all.
  void StartServices(CannedResponse lookup_answer, int silent_updates = 0) {
    api_ = std::make_unique<TestHttpServer>(
        [lookup_answer,
         silent = std::make_shared<std::atomic<int>>(silent_updates)](const RecordedRequest& r) {
          if (r.method == "GET") return lookup_answer;
          CannedResponse answer{200, "", {}, kRegistration};
          answer.never_answer = silent->fetch_sub(1) > 0;
          return answer;
        },
        &cert_);
    StartServicesWithApi();
  }

  // The tunnel server and the settings, for the web API in `api_`.
  void StartServicesWithApi() {
    server::ServerSettings settings;
    server::Project project = server::DemoProject();
    project.identifier = "id1";
    project.subdomain = "sub1";
    settings.projects = {project};
    settings.api_listen = settings.tunnel_listen = settings.public_listen = "127.0.0.1:0";
    settings.cert_out = (std::filesystem::path(cert_.Directory()) / "server.pem").string();
    tunnel_server_ = std::make_unique<server::Server>(loop_.get_executor(), settings);
    ASSERT_FALSE(tunnel_server_->Start());
    env_.emplace_back(std::make_unique<ScopedEnv>("PRAVELLIX_API_HOST", api_->HostPort()));
    env_.emplace_back(
        std::make_unique<ScopedEnv>("PRAVELLIX_TUNNEL_HOST", tunnel_server_->addresses().tunnel));
    env_.emplace_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", cert_.CertPath()));
  }

  // Starts TunnelByProjectID with daemon on; the result lands in `result_`.
  void StartTunnel(std::chrono::milliseconds refresh = std::chrono::seconds(120),
                   std::chrono::milliseconds update_limit = kRegistrationUpdateLimit) {
    TunnelOptions options;
    options.refresh_interval = refresh;
    options.registration_update_limit = update_limit;
    options.daemon_stop = stop_.slot();
    options.adjust_config = [](tunnel::ClientConfig& config) { config.LogOutput = [](std::string_view) {}; };
    net::co_spawn(
        loop_, TunnelByProjectID("key", 7, "127.0.0.1:9", true, options),
        [this](std::exception_ptr, std::pair<webapi::TunnelConnection, Error> r) { result_ = r.second; });
  }

  void TearDown() override {
    // The background run closes its client; whatever is left ends with the loop.
    stop_.emit(net::cancellation_type::terminal);
    loop_.run_for(std::chrono::milliseconds(200));
    if (tunnel_server_) tunnel_server_->Stop();
    loop_.run_for(std::chrono::milliseconds(50));
  }

  TestCertificate cert_;
  net::io_context loop_;
  std::unique_ptr<TestHttpServer> api_;
  std::unique_ptr<server::Server> tunnel_server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  net::cancellation_signal stop_;
  std::optional<Error> result_;
};

TEST_F(TunnelByProjectTest, FailedLookupPrintsNothingAndNeverUpdates) {
  StartServices(CannedResponse{401, "", {{"Content-Type", "text/plain"}}, "invalid api key\n"});
  StdoutCapture out;
  StartTunnel(std::chrono::milliseconds(100));
  ASSERT_TRUE(RunUntil(loop_, [&] { return result_.has_value(); }));
  EXPECT_EQ(result_->Text(), "invalid api key\n");
  RunUntil(
      loop_, [] { return false; }, std::chrono::milliseconds(400));
  EXPECT_EQ(CountPuts(*api_), 0u);
  EXPECT_TRUE(out.Lines().empty());
}

TEST_F(TunnelByProjectTest, DaemonReturnsAtOnceThenConnectsAndRefreshes) {
  StartServices(CannedResponse{200, "", {}, kRegistration});
  StdoutCapture out;
  StartTunnel(std::chrono::milliseconds(300));
  ASSERT_TRUE(RunUntil(loop_, [&] { return result_.has_value(); }));
  EXPECT_FALSE(*result_);

  // The connect sends the registration back, then the monitor prints its lines.
  ASSERT_TRUE(RunUntil(loop_, [&] { return HasLine(out, "[id1] ClientConnecting->ClientConnected"); }))
      << ::testing::PrintToString(out.Lines());
  auto lines = out.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "sub1");  // the subdomain comes before every line of the monitor
  auto connected = std::find(lines.begin(), lines.end(), "[id1] ClientConnecting->ClientConnected");
  ASSERT_GE(connected - lines.begin(), 3);
  EXPECT_EQ(*(connected - 1), "Got state change");
  EXPECT_EQ(*(connected - 2), "id1");
  EXPECT_GE(CountPuts(*api_), 1u);

  // Every request carries the key, and each update carries the looked-up registration.
  for (const auto& r : api_->Requests()) {
    EXPECT_EQ(r.target, "/api/projects/7/tunnel");
    EXPECT_EQ(r.Header("Authorization"), "Bearer key");
    if (r.method == "PUT") {
      EXPECT_EQ(r.body, std::string(kRegistration) + "\n");
    }
  }
  // The refresh task keeps sending it on its own period.
  ASSERT_TRUE(RunUntil(loop_, [&] { return CountPuts(*api_) >= 3; }));
}

// The monitor's lines for a connect come only once the update it sends for that connect has
// finished. The web API holds the answer to that update until the test lets it go, and the refresh
// task's period is far beyond the test, so no other update can stand in for it.
TEST_F(TunnelByProjectTest, MonitorPrintsTheConnectOnlyAfterItsUpdateFinished) {
  struct HeldUpdate {
    std::mutex mutex;
    std::condition_variable changed;
    bool received = false;
    bool released = false;
  };
  auto held = std::make_shared<HeldUpdate>();
  api_ = std::make_unique<TestHttpServer>(
      [held](const RecordedRequest& r) {
        if (r.method == "GET") return CannedResponse{200, "", {}, kRegistration};
        std::unique_lock lock(held->mutex);
        held->received = true;
        held->changed.notify_all();
        // Bounded, so that a failing test cannot hold the server's thread for good.
        held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->released; });
        return CannedResponse{200, "", {}, kRegistration};
      },
      &cert_);
  struct Release {
    std::shared_ptr<HeldUpdate> held;
    void operator()() const {
      std::lock_guard lock(held->mutex);
      held->released = true;
      held->changed.notify_all();
    }
    ~Release() { (*this)(); }
  } release{held};
  StartServicesWithApi();
  StdoutCapture out;
  StartTunnel(std::chrono::hours(1));
  const auto received = [&] {
    std::lock_guard lock(held->mutex);
    return held->received;
  };
  ASSERT_TRUE(RunUntil(loop_, received)) << ::testing::PrintToString(out.Lines());
  // The identifier line goes out before the update; every line printed before the update was sent
  // is in the pipe by now, and a moment more lets the capture read all of them.
  ASSERT_TRUE(RunUntil(loop_, [&] { return HasLine(out, "id1"); })) << ::testing::PrintToString(out.Lines());
  RunUntil(
      loop_, [] { return false; }, std::chrono::milliseconds(300));
  const std::vector<std::string> while_held = out.Lines();
  EXPECT_FALSE(HasLine(out, "[id1] ClientConnecting->ClientConnected"))
      << "printed while its update was still waiting for an answer: " << ::testing::PrintToString(while_held);
  ASSERT_FALSE(while_held.empty());
  EXPECT_EQ(while_held.back(), "id1");
  EXPECT_EQ(CountPuts(*api_), 1u);

  release();
  ASSERT_TRUE(RunUntil(loop_, [&] { return HasLine(out, "[id1] ClientConnecting->ClientConnected"); }))
      << ::testing::PrintToString(out.Lines());
  const auto lines = out.Lines();
  const size_t id = std::find(lines.begin(), lines.end(), "id1") - lines.begin();
  ASSERT_LT(id + 2, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[id + 1], "Got state change");
  EXPECT_EQ(lines[id + 2], "[id1] ClientConnecting->ClientConnected");
}

// Updates that hang (the one on connect and the first refresh) end at their time limit, and the
// refreshes go on; without the limit they would wait for an answer for good.
TEST_F(TunnelByProjectTest, HangingUpdatesDoNotStopTheRefreshes) {
  StartServices(CannedResponse{200, "", {}, kRegistration}, /*silent_updates=*/2);
  StdoutCapture out;
  StartTunnel(std::chrono::milliseconds(100), std::chrono::milliseconds(500));
  ASSERT_TRUE(RunUntil(loop_, [&] { return result_.has_value(); }));
  EXPECT_FALSE(*result_);
  EXPECT_TRUE(RunUntil(loop_, [&] { return CountPuts(*api_) >= 5; })) << CountPuts(*api_);
  EXPECT_TRUE(HasLine(out, "Got state change"));
}

TEST_F(TunnelByProjectTest, RegistrationWithoutIdentifierFailsButRefreshGoesOn) {
  StartServices(CannedResponse{200, "", {}, R"({"subdomain":"sub1"})"});
  StdoutCapture out;
  StartTunnel(std::chrono::milliseconds(100));
  ASSERT_TRUE(RunUntil(loop_, [&] { return result_.has_value(); }));
  EXPECT_EQ(result_->Text(), "neither Identifier nor FetchIdentifier is set");
  ASSERT_TRUE(RunUntil(loop_, [&] { return CountPuts(*api_) >= 1; }));
  EXPECT_TRUE(out.Lines().empty());
  EXPECT_EQ(api_->Requests().back().body, R"({"identifier":"","subdomain":"sub1","hostname":"","port":0})"
                                          "\n");
}

}  // namespace
}  // namespace pravellix::command
