// Descriptors: the client raises its soft limit to the hard limit at start, and however many slow
// public requests arrive, its forwards leave a reserve of descriptors, so that the tunnel, the web
// API and the inspector keep working, and requests beyond the forwards' share are refused.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/descriptor_limit.h"
#include "faults/harness.h"

namespace pravellix::faults {
namespace {

namespace net = boost::asio;

// The "Max open files" soft and hard limits of a process, as /proc shows them.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

class DescriptorTest : public TunnelFaultTest {
 protected:
  // The inspector's address once the client has printed it.
  std::string InspectorAddress() {
    auto line = client_->WaitForErrLine("Inspecting tunnel traffic at http://127\\.0\\.0\\.1:[0-9]+/", 60s);
    EXPECT_TRUE(line) << Outputs();
    std::smatch match;
    if (!line || !std::regex_search(*line, match, std::regex("http://([0-9.:]+)/"))) return {};
    return match[1];
  }
  bool InspectorAnswers(const std::string& address) const {
    PublicAnswer answer = testing::FetchPublic(address, address, http::verb::get, "/api/tunnel", {}, 30s);
    return !answer.error && answer.status == 200;
  }
};

TEST_F(DescriptorTest, SoftLimitIsRaisedToTheHardLimitAtStart) {
  client_ = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{PRAVELLIX_BINARY_DIR "/pravellix", "-api-key", "demo-key", "-project", "1", "tunnel",
                               local_.Address()},
      std::vector<std::string>{"PRAVELLIX_API_HOST=" + service_.api, "PRAVELLIX_TUNNEL_HOST=" + service_.tunnel,
                               "SSL_CERT_FILE=" + cert_},
      testing::ChildProcessOptions{.open_files = 256, .open_files_hard = 2048});
  ASSERT_NO_FATAL_FAILURE(WaitForConnections(1, 60s));
  EXPECT_EQ(OpenFilesLimits(ClientPid()), (std::pair<std::string, std::string>{"2048", "2048"}));
}

// With soft and hard limit at 256, more slow requests than the forwards may hold at once: those
// beyond are refused with the client's warning, the inspector answers all along, no descriptor
// runs out, and once the slow requests end the tunnel serves as before. Through the forwarding
// proxy (the parameter) each forward holds three descriptors, so fewer run at once.
class SlowRequests : public DescriptorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowRequests, BeyondTheForwardsShareAreRefusedAndTheReserveHolds) {
  const bool through_proxy = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartClient(service_.tunnel, through_proxy ? "" : local_.Address(),
                                      {"PRAVELLIX_INSPECT=127.0.0.1:0"}, 256));
  const std::string inspector = InspectorAddress();
  ASSERT_FALSE(inspector.empty());
  ASSERT_TRUE(InspectorAnswers(inspector)) << Outputs();
  const int descriptors = OpenDescriptors(ClientPid());

  constexpr int kSlow = 1100;
  std::vector<PublicAnswer> answers(kSlow);
  std::atomic<int> done{0};
  CrowdLoop crowd;
  net::io_context& io = crowd.io;
  for (int i = 0; i < kSlow; ++i) {
    net::co_spawn(io,
                  testing::FetchPublicAsync(service_.public_entry, service_.PublicHost(), http::verb::get,
                                            "/stuck/" + std::to_string(i), {}, 120s),
                  [&, i](std::exception_ptr, PublicAnswer answer) {
                    answers[i] = std::move(answer);
                    ++done;
                  });
  }
  // Every slow request is either held by the local service or already refused.
  bool settled = WaitUntil([&] { return done.load() + static_cast<int>(local_.Stuck()) >= kSlow; }, 120s);
  ASSERT_TRUE(settled) << "held " << local_.Stuck() << ", ended " << done.load() << "\n" << Outputs();
  const size_t held = local_.Stuck();
  std::cout << "slow requests held by the local service: " << held << " of " << kSlow << "; client descriptors "
            << OpenDescriptors(ClientPid()) << " of 256\n";
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, static_cast<size_t>(
                      ForwardCap(256, through_proxy ? kDescriptorsPerProxiedForward : kDescriptorsPerForward)));
  EXPECT_GE(CountLines(client_->Err(), "forwards are running already, the most at once"), 1u) << Outputs();
  EXPECT_TRUE(InspectorAnswers(inspector)) << "the inspector stopped answering while the forwards were full\n"
                                           << Outputs();

  local_.ReleaseStuck();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == kSlow; }, 120s)) << done.load() << " of " << kSlow;
  // A forward ends (and gives its descriptors back) once its stream ends too, which the service
  // may let wait a moment after the public side has its answer.
  ExpectDescriptorsBackTo(descriptors);
  ExpectServes();
  EXPECT_TRUE(InspectorAnswers(inspector)) << Outputs();
  EXPECT_EQ(client_->Err().find("Too many open files"), std::string::npos) << Outputs();
  EXPECT_EQ(ClientConnections(), 1u) << "the tunnel connection was lost\n" << Outputs();
}

INSTANTIATE_TEST_SUITE_P(Faults, SlowRequests, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ThroughTheForwardingProxy" : "ToTheLocalAddress";
});

}  // namespace
}  // namespace pravellix::faults
