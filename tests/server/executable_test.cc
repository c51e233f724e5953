// The real pravellix-server executable: start-up lines, the web API over TLS with the written
// certificate, a clean stop on SIGINT, and refusals at start-up.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "server_harness.h"

// Runs the server binary as a child process and judges it from outside, by the lines it prints,
// its exit status, its TLS API and its descriptor limit. ServerProcess spawns the child with
// standard output on a pipe, and the tests then read lines, connect, or wait for the exit.
// Listeners ask for port 0, so their addresses have to be learned from the output before a client
// can connect. Wait clears pid_ once the child is reaped, and the destructor kills a child that
// still has one.
extern char** environ;

namespace pravellix::server::testing {
namespace {
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// The server process with its standard output on a pipe; killed if still alive at the end.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    // The binary goes first because it becomes argv[0], and posix_spawn takes it as a path without
    // searching PATH.
    args.insert(args.begin(), std::string(PRAVELLIX_BINARY_DIR) + "/pravellix-server");
    int out[2];
    // Both ends close on exec, so the child keeps only the copy that dup2 makes on descriptor 1.
    // If the pipe fails, pid_ stays -1 and started() reports it.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end left open, read would never see end of file after the child
    // exits, and ReadLines would sit out its whole limit.
    close(out[1]);
    out_ = out[0];
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      // SIGKILL cannot be caught, so the blocking waitpid that follows is sure to end, and it
      // leaves no zombie.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads standard output until `lines` lines have arrived or the deadline passes.
  std::vector<std::string> ReadLines(size_t lines, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    std::vector<std::string> result;
    // Each round either takes one line out of pending_ or waits for more bytes. With "ab\ncd"
    // pending it returns "ab" and keeps "cd" for a later round or call. The result is shorter than
    // asked on a time-out or end of file.
    while (result.size() < lines && Clock::now() < deadline) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        result.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        continue;
      }
      pollfd p{out_, POLLIN, 0};
      int ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // The wait is clamped at 0 because a negative timeout makes poll block without limit.
      if (poll(&p, 1, std::max(ms, 0)) <= 0) break;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      pending_.append(chunk, static_cast<size_t>(n));
    }
    return result;
  }

  // Sends `signal` and waits for the exit status (-1 on time-out or death by a signal).
  int StopWith(int signal, std::chrono::seconds limit) {
    kill(pid_, signal);
    return Wait(limit);
  }
  int Wait(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG keeps the call from blocking, so the limit is honoured to within about one 20 ms
      // nap.
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The system may reuse a reaped pid; clearing it keeps the destructor from signalling a
        // stranger.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20000);
    }
    // After a time-out pid_ stays set, so the destructor still kills the child.
    return -1;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

TEST(ServerExecutableTest, PrintsAddressesServesTheApiAndStopsOnSigint) {
  TempDir dir;
  std::string cert = dir.path() + "/written.pem";
  ServerProcess process({"--api-listen", "127.0.0.1:0", "--tunnel-listen", "127.0.0.1:0", "--public-listen",
                         "127.0.0.1:0", "--cert-out", cert});
  ASSERT_TRUE(process.started());
  std::map<std::string, std::string> listening;
  for (const std::string& line : process.ReadLines(4, std::chrono::seconds(20))) {
    size_t at = line.find(" listening on ");
    if (at != std::string::npos) listening[line.substr(0, at)] = line.substr(at + 14);
  }
  ASSERT_EQ(listening.size(), 3u);
  ASSERT_TRUE(listening.count("api") && listening.count("tunnel") && listening.count("public"));

  net::io_context loop;
  RunBounded(loop, [&]() -> net::awaitable<void> {
    net::ssl::context tls(net::ssl::context::tls_client);
    // The certificate the server wrote is loaded as the trust root, so the handshake also proves
    // that the file matches what the server presents.
    tls.load_verify_file(cert);
    tls.set_verify_mode(net::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(co_await Connect(listening["api"])), tls);
    // The connection goes to an IP address, but the certificate is checked against the name
    // "localhost".
    stream.set_verify_callback(net::ssl::host_name_verification("localhost"));
    // Set once and not renewed, so the handshake, the write and the read share these 20 seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
    auto [hec] =
        co_await stream.async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(hec) << hec.message();
    if (hec) co_return;
    auto request = MakeRequest(http::verb::get, "/api/projects/1/tunnel", "localhost");
    request.set(http::field::authorization, "Bearer demo-key");
    co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, net::as_tuple(net::use_awaitable));
    EXPECT_EQ(response.result_int(), 200u);
    // A failed exchange leaves the body empty, so this check also catches an answer that never
    // came.
    EXPECT_NE(response.body().find("\"identifier\":\"demo-identifier\""), std::string::npos)
        << response.body();
  });
  // A child that died of the signal instead of handling it would give -1 here.
  EXPECT_EQ(process.StopWith(SIGINT, std::chrono::seconds(20)), 0);
}

// A status of -2 marks the case whose ports are filled in at run time; real exit statuses are 0 to
// 255, so it cannot clash with one.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

TEST(ServerExecutableTest, RefusesBadStartUps) {
  TempDir dir;
  std::string cert = dir.path() + "/c.pem";
  const RefusalCase cases[] = {
      {"target is the public entry",
       {"--public-listen", "127.0.0.1:0", "--api-listen", "127.0.0.1:0", "--tunnel-listen", "127.0.0.1:0",
        "--cert-out", cert, "--project", "id=5,key=k,identifier=i,subdomain=s,target=http://localhost:1"},
       -2},
      {"demo key on a public address", {"--public-listen", "0.0.0.0:0"}, 2},
      {"unknown option", {"--bogus", "1"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    int expected = c.status;
    if (expected == -2) {
      // The loop can only be seen once the public port is known: bind one, free it, and name it.
      net::io_context loop;
      tcp::acceptor probe(loop, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      std::string port = std::to_string(probe.local_endpoint().port());
      probe.close();
      // These positions depend on the case's argument order: args[1] is the value of
      // --public-listen and the last one is the value of --project. Both get the same port, which
      // makes the target point back at the public entry.
      args[1] = "127.0.0.1:" + port;
      args.back() = "id=5,key=k,identifier=i,subdomain=s,target=http://localhost:" + port;
      expected = 1;
    }
    ServerProcess process(args);
    ASSERT_TRUE(process.started()) << c.name;
    EXPECT_EQ(process.Wait(std::chrono::seconds(20)), expected) << c.name;
  }
}

// The soft limit on open descriptors in /proc/PID/limits, or 0.
unsigned long SoftDescriptorLimit(pid_t pid) {
  // A process that is already gone has no such file; the loop then reads nothing and the result is
  // 0.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // 14 is the length of "Max open files". The soft limit is the first number after it, the hard
    // limit the second.
    std::istringstream fields(line.substr(14));
    unsigned long soft = 0;
    fields >> soft;
    return soft;
  }
  return 0;
}

// The service takes every descriptor the system lets it have (its listeners' caps are shares of
// them): started with a soft limit below the hard one, it raises it before it listens.
TEST(ServerExecutableTest, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  TempDir dir;
  rlimit lowered{256, ours.rlim_max};
  // The child inherits this limit at the spawn. Only the soft value drops, since raising a hard
  // limit again needs privilege.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServerProcess process({"--api-listen", "127.0.0.1:0", "--tunnel-listen", "127.0.0.1:0", "--public-listen",
                         "127.0.0.1:0", "--cert-out", dir.path() + "/c.pem"});
  // Restored before any check on the child, so a failed start does not leave the test process with
  // the low limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(process.started());
  // Waiting for the start-up lines keeps the check below from reading the limit before the child
  // has raised it.
  ASSERT_EQ(process.ReadLines(4, std::chrono::seconds(20)).size(), 4u);
  EXPECT_EQ(SoftDescriptorLimit(process.pid()), ours.rlim_max);
}

}  // namespace
}  // namespace pravellix::server::testing
