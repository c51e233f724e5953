// A key of the user's, given with -api-key or in PRAVELLIX_API_KEY, stays in the client's memory for
// as long as it runs: the client then keeps its memory and environment from the user's other
// programs. Without such a key (the built-in default) it stays as any process is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/child_process.h"
#include "support/memory_privacy.h"
#include "support/other_user.h"

namespace pravellix {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcReading;

// A web API that takes connections and never answers, so that a client stays in its lookup for
// as long as the test looks at it.
class SilentWebApi {
 public:
  SilentWebApi() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 8) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~SilentWebApi() {
    for (int held : held_) ::close(held);
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection and holds it open; false when none comes within `limit`.
  bool AcceptOne(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
    const int held = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (held < 0) return false;
    held_.push_back(held);
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::vector<int> held_;
};

struct PrivacyCase {
  std::string name;
  std::vector<std::string> options;
  std::string environment_key;  // PRAVELLIX_API_KEY; empty: none
  ProcReading expected;
};

void PrintTo(const PrivacyCase& c, std::ostream* out) {
  *out << c.name;
}

class ClientMemory : public ::testing::TestWithParam<PrivacyCase> {};

TEST_P(ClientMemory, OtherProcessesOfTheUserCannotReadAUsersKey) {
  const PrivacyCase& c = GetParam();
  SilentWebApi api;
  ASSERT_TRUE(api.ok());
  // Not as root, whose processes any reader either may or may not read whatever they do.
  std::optional<uid_t> user;
  if (::geteuid() == 0) user = testing::kOtherUser;
  testing::ProgramForUser program(testing::kClient, user.value_or(::geteuid()));
  std::vector<std::string> argv = {program.Path()};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  for (const char* word : {"-project", "1", "tunnel", "127.0.0.1:9"}) argv.push_back(word);
  // The other user cannot look into this user's home: no config file for it (one that cannot be
  // opened would be refused).
  ChildProcess client(argv,
                      {"PRAVELLIX_API_HOST=" + api.HostPort(), "PRAVELLIX_API_KEY=" + c.environment_key,
                       "PRAVELLIX_CONFIG=/nonexistent/pravellix/config.toml"},
                      testing::ChildProcessOptions{.user = user});
  // Its lookup has reached the web API: the options have been read, and whatever the client does
  // with its memory for the key has been done.
  ASSERT_TRUE(api.AcceptOne(60s)) << client.Err();
  EXPECT_EQ(testing::ReadingByAnotherProcessOfTheUser(client.pid()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientMemory,
    ::testing::Values(PrivacyCase{"KeyFromTheOption", {"-api-key", "key-of-the-user"}, "", ProcReading::kRefused},
                      PrivacyCase{"KeyFromTheEnvironment", {}, "key-of-the-user", ProcReading::kRefused},
                      // The contrast, which shows that the reading tells the two apart.
                      PrivacyCase{"BuiltInDefaultKey", {}, "", ProcReading::kAllowed}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pravellix
