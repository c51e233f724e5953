// Texts that come from the network reach the user's terminal with their control bytes shown, not
// sent: a web API error body, the tunnel server's refusal and greeting reply, and the subdomain and
// identifier of a registration cannot clear the screen or set the window title. Plain text is
// printed as received.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "e2e_support.h"
#include "support/child_process.h"
#include "support/test_certificate.h"
#include "support/test_http_server.h"

namespace pravellix {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::RecordedRequest;
using testing::TestCertificate;
using testing::TestHttpServer;
using testing::WaitUntil;

// A tunnel server on 127.0.0.1 that answers every CONNECT request with `answer`; with `reply`, it
// then takes the control stream's opening and greeting and answers them with `reply` as the
// greeting's reply. Each connection is then held until the client lets it go.
class RawTunnelServer {
 public:
  RawTunnelServer(std::string answer, std::string reply) : answer_(std::move(answer)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawTunnelServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits (bounded by the stop flag) until `fd` is readable.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) return true;
    }
    return false;
  }
  bool ReadExactly(int fd, size_t n) {
    std::string got;
    char buffer[256];
    while (got.size() < n && Readable(fd)) {
      ssize_t r = ::read(fd, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) return false;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got.size() == n;
  }
  void Serve() {
    while (Readable(fd_)) {
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && Readable(connection) && ::read(connection, &c, 1) == 1) {
        head.push_back(c);
      }
      (void)!::write(connection, answer_.data(), answer_.size());
      // The control stream's SYN (12 bytes), then the greeting's frame (12 + 16).
      if (!reply_.empty() && ReadExactly(connection, 12) && ReadExactly(connection, 28)) {
        const uint32_t length = htonl(static_cast<uint32_t>(reply_.size()));
        std::string frame = {0, 0, 0, 2, 0, 0, 0, 1};  // version 0, data, ACK, stream 1
        frame.append(reinterpret_cast<const char*>(&length), 4);
        frame += reply_;
        (void)!::write(connection, frame.data(), frame.size());
      }
      while (Readable(connection) && ::read(connection, &c, 1) == 1) {
      }
      ::close(connection);
    }
  }

  std::string answer_, reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  std::string name;
  unsigned api_status;
  std::string api_body;       // the web API's answer to the lookup
  std::string tunnel_answer;  // the tunnel server's answer to CONNECT
  std::string reply;          // its reply to the greeting; empty: none
  std::string err_shows;      // what standard error shows of it
  std::string out_shows;      // what standard output shows of it; empty: nothing to check
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

const std::string kRegistration = R"({"identifier":"id-1","subdomain":"sub"})";
const std::string kRefusalBody = "\x1b]0;pwned\x07\x1b[2Jrefused";
const std::string kRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(kRefusalBody.size()) + "\r\n\r\n" + kRefusalBody;

class TerminalText : public ::testing::TestWithParam<Case> {};

TEST_P(TerminalText, ControlBytesFromTheNetworkAreShownNotSent) {
  const Case& c = GetParam();
  TestCertificate cert;
  TestHttpServer api([&](const RecordedRequest&) { return CannedResponse{c.api_status, "", {}, c.api_body}; },
                     &cert);
  RawTunnelServer tunnel(c.tunnel_answer, c.reply);
  ChildProcess client({testing::kClient, "-api-key", "k", "-project", "1", "tunnel", "127.0.0.1:9"},
                      {"PRAVELLIX_API_HOST=" + api.HostPort(), "PRAVELLIX_TUNNEL_HOST=" + tunnel.Address(),
                       "SSL_CERT_FILE=" + cert.CertPath()});
  const bool shown = WaitUntil(
      [&] {
        return client.Err().find(c.err_shows) != std::string::npos &&
               client.Out().find(c.out_shows) != std::string::npos;
      },
      30s);
  EXPECT_TRUE(shown) << "expected on standard error: " << c.err_shows << "\nstandard error:\n"
                     << client.Err() << "\nstandard output:\n"
                     << client.Out();
  // Standard output has no colours of its own: no escape byte at all. Standard error's log lines
  // are coloured, so there the received sequences must be absent.
  EXPECT_EQ(client.Out().find('\x1b'), std::string::npos) << client.Out();
  for (std::string_view sent : {"\x1b]0;", "\x1b[2J", "\x07"}) {
    EXPECT_EQ(client.Err().find(sent), std::string::npos) << client.Err();
  }
  if (c.api_status != 200) {
    EXPECT_EQ(client.Wait(30s), 1);
  } else {
    client.Signal(SIGINT);
    EXPECT_EQ(client.Wait(30s), 0) << client.Err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalText,
    ::testing::Values(
        Case{"WebApiErrorBody", 401, "\x1b]0;pwned\x07\x1b[2Jinvalid api key ✗\n", "", "",
             " \\x1b]0;pwned\\x07\\x1b[2Jinvalid api key ✗\n", ""},
        Case{"ConnectRefusal", 200, kRegistration, kRefusal, "",
             "client connect error: tunnel server error: status=403, body=\\x1b]0;pwned\\x07\\x1b[2Jrefused",
             "(tunnel server error: status=403, body=\\x1b]0;pwned\\x07\\x1b[2Jrefused)"},
        Case{"GreetingReply", 200, kRegistration, "HTTP/1.1 200 Connected to Tunnel\r\n\r\n", "\x1b[2Jpwned",
             "client connect error: invalid handshake response, received: \\x1b[2Jpwned",
             "(invalid handshake response, received: \\x1b[2Jpwned)"},
        Case{"RegistrationTexts", 200, R"({"identifier":"id\u001b[1m","subdomain":"sub\u001b]0;t\u0007"})",
             "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "", "with identifier \"id\\x1b[1m\"",
             "sub\\x1b]0;t\\x07\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pravellix
