/*
 * Runs the service and the tunnel client as child processes for each test and judges them from
 * outside: by their output text, their /proc entries and the answers a public client gets. SetUp
 * starts only the service; a test or derived fixture then calls StartClient, which needs the
 * service's addresses and certificate path. Waiting goes through WaitUntil, which polls counts
 * taken from the children's logs or from /proc. TearDown stops the client before the service, and
 * reads their standard error for sanitizer reports once each has been waited for.
 */
#include "faults/harness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace pravellix::faults {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

const std::string kClient = PRAVELLIX_BINARY_DIR "/pravellix";
const std::string kServer = PRAVELLIX_BINARY_DIR "/pravellix-server";

// Walks back one newline per step, taking `lines` + 1 steps because the first normally lands on
// the newline that ends the text. With "a\nb\nc\n" and `lines` = 1 it stops at index 5, then 3,
// and returns "c\n". Text without a final newline yields one line more.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t i = 0; i <= lines && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

// The error_code overloads keep a process that exits during the count from throwing: the loop
// stops and the partial count is dropped for -1.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is six characters long, and stol skips the blanks after it and stops at the unit,
    // so "VmRSS:   1234 kB" gives 1234. A process that has exited but is not yet reaped has no
    // such line, which leads to -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The first reading is taken before the thread starts, so KiB() has a value at once. Only the
// thread writes `peak_` afterwards, which is why a separate load and store are enough. A failed
// reading is -1 and can't lower the peak, so the peak outlasts the process.
PeakResident::PeakResident(pid_t pid) : peak_(ResidentKiB(pid)) {
  thread_ = std::thread([this, pid] {
    while (!stop_.load()) {
      const long now = ResidentKiB(pid);
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(5ms);
    }
  });
}

PeakResident::~PeakResident() {
  stop_.store(true);
  thread_.join();
}

// Returns the value alone, without a leading "ASAN_OPTIONS=". The quarantine setting goes last
// because a later option overrides an earlier one: "detect_leaks=1" becomes
// "detect_leaks=1:quarantine_size_mb=4".
std::string SmallQuarantine() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options ? options : "";
  return value + (value.empty() ? "" : ":") + "quarantine_size_mb=4";
}

std::string SanitizerReport(const std::string& stderr_text) {
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
        line.find("ERROR: LeakSanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos ||
        line.find("SUMMARY: UndefinedBehaviorSanitizer") != std::string::npos)
      return line;
  }
  return {};
}

// Matching line by line makes `^` and `$` in a pattern mean the ends of a line, not of the whole
// text. A line with several matches counts once.
size_t CountLines(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += std::regex_search(line, re) ? 1 : 0;
  return n;
}

// `done` runs before the clock is looked at, so it is evaluated at least once even with a zero
// limit. The wait can overrun `limit` by a 50 ms pause plus the time `done` itself takes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void TunnelFaultTest::SetUp() {
  // Thousands of connections at once: the test process and its children need the descriptors.
  rlimit limit{};
  // Raising the soft limit to the hard one needs no privilege, and children started later inherit
  // it, so this has to come before the service starts. A failure is ignored.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The process id and test name keep tests running in parallel out of each other's directories.
  dir_ = std::filesystem::temp_directory_path() /
         ("pravellix-faults-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir_);
  cert_ = (dir_ / "service-cert.pem").string();
  ASSERT_TRUE(service_.Start(kServer, cert_, "http://" + local_.Address())) << service_.process->Err();
}

void TunnelFaultTest::RestartService(std::vector<std::string> extra_args) {
  // Replaces the earlier arguments instead of adding to them: whatever a fixture set before SetUp
  // must be passed again if it is still wanted.
  service_.extra_args = std::move(extra_args);
  ASSERT_TRUE(service_.Start(kServer, cert_, "http://" + local_.Address())) << service_.process->Err();
}

// googletest calls this even after a fatal failure in SetUp or the test body, hence the null
// checks. The client goes first so that its graceful stop happens while the service is still up.
// The service's exit status is not checked, only its report.
void TunnelFaultTest::TearDown() {
  if (client_) {
    client_->Signal(SIGINT);
    int status = client_->Wait(30s);
    EXPECT_EQ(status, 0) << "the client did not stop gracefully\n" << Outputs();
    // Read only after Wait, because LeakSanitizer reports as the process exits.
    EXPECT_EQ(SanitizerReport(client_->Err()), "") << client_->Err();
  }
  if (service_.process) {
    service_.process->Signal(SIGINT);
    service_.process->Wait(30s);
    EXPECT_EQ(SanitizerReport(service_.process->Err()), "") << service_.process->Err();
  }
  client_.reset();
  service_.process.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TunnelFaultTest::StartClient(const std::string& tunnel_host, const std::string& local_addr,
                                  std::vector<std::string> extra_env, std::optional<unsigned long> open_files,
                                  std::chrono::seconds limit) {
  extra_env.insert(extra_env.end(), {"PRAVELLIX_API_HOST=" + service_.api, "PRAVELLIX_TUNNEL_HOST=" + tunnel_host,
                                     "SSL_CERT_FILE=" + cert_});
  std::vector<std::string> argv{kClient, "-api-key", "demo-key", "-project", "1", "tunnel"};
  if (!local_addr.empty()) argv.push_back(local_addr);
  client_ = std::make_unique<testing::ChildProcess>(argv, extra_env,
                                                     testing::ChildProcessOptions{.open_files = open_files});
  ASSERT_NO_FATAL_FAILURE(WaitForConnections(1, limit));
}

// The log only grows, so this counts connections ever made, not those open now. After one loss and
// one reconnect it is 2, and a test waits for a reconnect by asking for one more than before.
size_t TunnelFaultTest::ClientConnections() const {
  return CountLines(client_->Out(), "ClientConnecting->ClientConnected$");
}

void TunnelFaultTest::WaitForConnections(size_t count, std::chrono::seconds limit) {
  // Both logs must reach `count`, since either side can report a connection before the other has.
  bool done = WaitUntil(
      [&] {
        return ClientConnections() >= count &&
               CountLines(service_.process->Err(), "tunnel: project 1 \\(subdomain demo\\) connected from") >=
                   count;
      },
      limit);
  ASSERT_TRUE(done) << "waiting for connection " << count << "\n" << Outputs();
}

PublicAnswer TunnelFaultTest::Fetch(http::verb method, const std::string& target, const std::string& body,
                                    std::chrono::seconds limit) const {
  return FetchPublic(service_.public_entry, service_.PublicHost(), method, target, body, limit);
}

void TunnelFaultTest::ExpectServes() const {
  PublicAnswer hello = Fetch(http::verb::get, "/hello");
  EXPECT_FALSE(hello.error) << hello.error.message() << "\n" << Outputs();
  EXPECT_EQ(hello.status, 200) << Outputs();
  EXPECT_EQ(hello.body, "hello world");
  const size_t size = 3u << 20;
  PublicAnswer bytes = Fetch(http::verb::get, "/bytes/" + std::to_string(size));
  EXPECT_FALSE(bytes.error) << bytes.error.message();
  EXPECT_EQ(bytes.body.size(), size);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of body.
  EXPECT_TRUE(bytes.body == PatternBytes(size));
}

void TunnelFaultTest::ExpectDescriptorsBackTo(int level, int slack) const {
  int now = -1;
  bool back = WaitUntil(
      [&] {
        now = OpenDescriptors(ClientPid());
        // The lower bound matters: a client that has died reads as -1, which would otherwise pass
        // as being under the level. With `level` 20 and `slack` 2, a count of 22 passes and 23
        // keeps waiting.
        return now >= 0 && now <= level + slack;
      },
      20s);
  EXPECT_TRUE(back) << "client descriptors: " << now << ", before the fault: " << level << "\n" << Outputs();
}

std::string TunnelFaultTest::Outputs() const {
  std::string text;
  if (client_) {
    text += "--- client stdout (end)\n" + Tail(client_->Out(), 15);
    text += "--- client stderr (end)\n" + Tail(client_->Err(), 15);
  }
  if (service_.process) text += "--- service stderr (end)\n" + Tail(service_.process->Err(), 15);
  return text;
}

}  // namespace pravellix::faults
