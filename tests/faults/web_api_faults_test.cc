// A web API that hangs: `pravellix tunnel` is then stuck in its lookup, which, once past the TLS
// handshake, has no time limit of its own. The user's SIGINT must still end it at once, as a
// graceful stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "faults/harness.h"
#include "support/test_certificate.h"
#include "support/test_http_server.h"

namespace pravellix::faults {
namespace {

using testing::CannedResponse;
using testing::ChildProcess;
using testing::RecordedRequest;
using testing::TestCertificate;
using testing::TestHttpServer;

// A listener that takes the client's connection and reads nothing from it: nothing ever answers
// the client's TLS hello.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (accepted_ >= 0) close(accepted_);
    close(fd_);
  }
  // Whether a connection has arrived and its first bytes (the TLS hello) are waiting unread
  // within `limit`: the client is then inside its TLS handshake.
  bool WaitForHello(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<long>(ms.count(), 0));
    };
    pollfd listening{fd_, POLLIN, 0};
    if (poll(&listening, 1, left()) != 1) return false;
    accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted_ < 0) return false;
    pollfd hello{accepted_, POLLIN, 0};
    return poll(&hello, 1, left()) == 1;
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int accepted_ = -1;
  uint16_t port_ = 0;
};

enum class Hang { kBeforeTls, kAfterRequest };

void PrintTo(Hang hang, std::ostream* os) {
  *os << (hang == Hang::kBeforeTls ? "before TLS" : "after the request");
}

class HangingWebApi : public ::testing::TestWithParam<Hang> {};

TEST_P(HangingWebApi, LookupEndsOnSigint) {
  TestCertificate cert;
  SilentListener silent;
  TestHttpServer never_answers(
      [](const RecordedRequest&) {
        CannedResponse response;
        response.never_answer = true;
        return response;
      },
      &cert);
  const bool after_request = GetParam() == Hang::kAfterRequest;
  const std::string api = after_request ? never_answers.HostPort() : silent.HostPort();

  ChildProcess client(
      {PRAVELLIX_BINARY_DIR "/pravellix", "-api-key", "demo-key", "-project", "1", "tunnel", "127.0.0.1:9"},
      {"PRAVELLIX_API_HOST=" + api, "PRAVELLIX_TUNNEL_HOST=127.0.0.1:9", "SSL_CERT_FILE=" + cert.CertPath()});
  if (after_request) {
    ASSERT_TRUE(WaitUntil([&] { return never_answers.RequestCount() >= 1; }, 30s)) << client.Err();
  } else {
    ASSERT_TRUE(silent.WaitForHello(30s)) << client.Err();
  }
  ASSERT_EQ(client.Wait(0ms), -1) << "the lookup did not hang\n" << client.Err();
  auto signalled = std::chrono::steady_clock::now();
  client.Signal(SIGINT);
  int status = client.Wait(30s);
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << client.Err();
  // Well below the TLS handshake's own 10 s limit, which would end the wait without any stop.
  EXPECT_LT(took, 5s);
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGINT\n";
  EXPECT_EQ(client.Out(), "") << "nothing is printed before a lookup succeeds";
  EXPECT_EQ(SanitizerReport(client.Err()), "") << client.Err();
}

INSTANTIATE_TEST_SUITE_P(Faults, HangingWebApi, ::testing::Values(Hang::kBeforeTls, Hang::kAfterRequest),
                         [](const auto& info) {
                           return info.param == Hang::kBeforeTls ? "SilentBeforeTls" : "SilentAfterRequest";
                         });

}  // namespace
}  // namespace pravellix::faults
