// Interoperability with an independent implementation of the protocol: the Node.js peer
// tests/interop/yamux_peer.mjs, run as a child process and reached over loopback TCP.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/ip/tcp.hpp>

#include "harness.h"

extern char** environ;

namespace pravellix::mux::testing {
namespace {

const std::string kInteropDir = std::string(PRAVELLIX_SOURCE_DIR) + "/tests/interop";

// Byte i of stream k; the Node peer computes the same.
uint8_t PatternByte(uint32_t k, size_t i) {
  return static_cast<uint8_t>((i * 31 + k * 7 + (i >> 11)) & 0xff);
}

std::string StreamPattern(uint32_t k, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(PatternByte(k, i));
  return s;
}

// The Node peer as a child process; killed when the test ends, whatever happened.
class NodePeer {
 public:
  bool Start(std::vector<std::string> args) {
    std::vector<std::string> argv{"node", kInteropDir + "/yamux_peer.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    return posix_spawnp(&pid_, "node", nullptr, nullptr, raw.data(), environ) == 0;
  }

  // The exit status, or -1 when the child did not end within `limit`.
  net::awaitable<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        co_return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      co_await Sleep(20ms);
    }
    co_return -1;
  }

  ~NodePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Accepts one connection within `limit`.
net::awaitable<std::optional<tcp::socket>> AcceptWithin(tcp::acceptor& acceptor,
                                                        std::chrono::milliseconds limit) {
  net::steady_timer watchdog(co_await net::this_coro::executor, limit);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) acceptor.cancel();
  });
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  watchdog.cancel();
  co_await Sleep(0ms);
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

// Reads a stream to its end.
net::awaitable<std::pair<std::string, Error>> ReadToEnd(MuxStream& s) {
  std::string out;
  std::vector<char> buf(32768);
  for (;;) {
    auto [n, err] = co_await s.Read(net::buffer(buf));
    out.append(buf.data(), n);
    if (err == EofError()) co_return std::pair{out, Error()};
    if (err) co_return std::pair{out, err};
  }
}

class MuxInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kInteropDir + "/node_modules/@chainsafe/libp2p-yamux")) {
      GTEST_FAIL() << "the Node.js peer's packages are missing in " << kInteropDir
                   << "/node_modules: run scripts/install-node-deps.sh";
    }
    acceptor_.emplace(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  }

  std::string Port() const { return std::to_string(acceptor_->local_endpoint().port()); }

  net::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  LogCapture log_;
  NodePeer node_;

  // Our session over the connection the Node peer makes, in `role`; null (with a failure) when
  // the peer does not connect or the session cannot be made.
  net::awaitable<std::shared_ptr<MuxSession>> SessionWithThePeer(Role role) {
    auto socket = co_await AcceptWithin(*acceptor_, 20000ms);
    EXPECT_TRUE(socket) << "the Node peer did not connect";
    if (!socket) co_return nullptr;
    MuxConfig cfg;
    cfg.LogOutput = log_.Sink();
    auto [session, err] = MuxSession::Create(std::move(*socket), &cfg, role);
    EXPECT_FALSE(err);
    co_return session;
  }
};

constexpr int kStreams = 8;
constexpr size_t kBytesPerStream = 3 << 20;  // well past the 256 KiB window

TEST_F(MuxInteropTest, OurClientAgainstTheirServer) {
  ASSERT_TRUE(node_.Start({"server", Port()}));
  RunBounded(
      ioc_,
      [&]() -> net::awaitable<void> {
        auto session = co_await SessionWithThePeer(Role::Client);
        if (!session) co_return;
        auto ex = co_await net::this_coro::executor;
        int done = 0;
        for (int k = 0; k < kStreams; ++k) {
          net::co_spawn(
              ex,
              [&, k]() -> net::awaitable<void> {
                auto [s, oerr] = co_await session->Open();
                EXPECT_FALSE(oerr) << oerr.Text();
                if (s) {
                  std::string sent = StreamPattern(k, kBytesPerStream);
                  // Write everything, then half-close, while the echo is read concurrently.
                  net::co_spawn(
                      ex,
                      [s, &sent]() -> net::awaitable<void> {
                        auto [n, werr] = co_await s->Write(net::buffer(sent));
                        EXPECT_FALSE(werr) << werr.Text();
                        EXPECT_EQ(n, sent.size());
                        co_await s->CloseWrite();
                      },
                      net::detached);
                  auto [echo, rerr] = co_await ReadToEnd(*s);
                  EXPECT_FALSE(rerr) << rerr.Text();
                  EXPECT_EQ(echo.size(), sent.size());
                  EXPECT_TRUE(echo == sent) << "stream " << k << " echo differs";
                }
                ++done;
              },
              net::detached);
        }
        auto [rtt, perr] = co_await session->Ping();
        EXPECT_FALSE(perr) << perr.Text();
        while (done < kStreams && !session->IsClosed()) co_await Sleep(10ms);
        EXPECT_EQ(done, kStreams);
        EXPECT_FALSE(session->IsClosed()) << session->ShutdownError().Text();
        EXPECT_FALSE(co_await session->GoAway());
        session->Close();
        co_await session->Done();
        EXPECT_EQ(co_await node_.Wait(20000ms), 0);
      },
      90s);
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{});
}

TEST_F(MuxInteropTest, TheirClientAgainstOurServer) {
  ASSERT_TRUE(node_.Start({"client", Port(), std::to_string(kStreams), std::to_string(kBytesPerStream)}));
  RunBounded(
      ioc_,
      [&]() -> net::awaitable<void> {
        auto session = co_await SessionWithThePeer(Role::Server);
        if (!session) co_return;
        auto ex = co_await net::this_coro::executor;
        int echoed = 0;
        // Echo every accepted stream chunk by chunk; half-close after the peer's FIN.
        net::co_spawn(
            ex,
            [&]() -> net::awaitable<void> {
              for (;;) {
                auto [s, aerr] = co_await session->Accept();
                if (aerr) co_return;
                net::co_spawn(
                    ex,
                    [s, &echoed]() -> net::awaitable<void> {
                      std::vector<char> buf(65536);
                      for (;;) {
                        auto [n, rerr] = co_await s->Read(net::buffer(buf));
                        if (n > 0) {
                          auto [w, werr] = co_await s->Write(net::buffer(buf.data(), n));
                          EXPECT_FALSE(werr) << werr.Text();
                          if (werr) co_return;
                        }
                        if (rerr) {
                          EXPECT_EQ(rerr, EofError()) << rerr.Text();
                          break;
                        }
                      }
                      co_await s->Close();
                      ++echoed;
                    },
                    net::detached);
              }
            },
            net::detached);
        EXPECT_EQ(co_await node_.Wait(60000ms), 0) << "the Node client reported a failure";
        EXPECT_EQ(echoed, kStreams);
        session->Close();
        co_await session->Done();
      },
      90s);
  // Window updates the peer sends after both sides closed a stream find no stream any more;
  // they are logged and skipped. Nothing else may be logged.
  for (const auto& line : log_.Texts()) {
    EXPECT_EQ(line.rfind("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace pravellix::mux::testing
