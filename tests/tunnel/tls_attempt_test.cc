// The TLS handshake of an attempt is bounded: a server that accepts and never answers ends the
// attempt after the handshake limit (and the client tries again), and the client's Close cuts a
// handshake in progress short like it cuts a dial short.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "client_harness.h"
#include "loop_fixture.h"

namespace pravellix::testing {
namespace {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// Accepts connections on 127.0.0.1 and holds them open without a byte in answer.
struct SilentServer {
  explicit SilentServer(net::io_context& io) : acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(
        io,
        [this]() -> net::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
            if (ec) co_return;
            held.push_back(std::move(socket));
          }
        },
        net::detached);
  }
  ~SilentServer() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  tcp::acceptor acceptor;
  std::vector<tcp::socket> held;
};

class TlsAttemptTest : public LoopTest {};

TEST_F(TlsAttemptTest, SilentServerEndsTheHandshakeAtTheLimitAndIsRetried) {
  RunTest([&]() -> net::awaitable<void> {
    SilentServer server(io);
    ClientHarness h;
    auto config = h.Config(server.Address());
    config.TLS = true;
    config.TlsHandshakeLimit = 100ms;
    h.Begin(io, config);
    const std::string error = "client connect error: tls handshake with " + server.Address() + " failed: i/o timeout";
    CO_ASSERT_TRUE(co_await WaitFor([&] { return h.log.Count(error) >= 2; }));
    EXPECT_EQ(h.CountChanges(ClientState::ClientConnected), 0);
    // Each attempt ended with its error as the next ClientConnecting's.
    const ClientStateChange* retry = h.Find(ClientState::ClientConnecting, 2);
    CO_ASSERT_TRUE(retry != nullptr);
    EXPECT_EQ(retry->Error.Text(), "tls handshake with " + server.Address() + " failed: i/o timeout");
    co_await h.Stop();
  });
}

TEST_F(TlsAttemptTest, CloseCutsAHandshakeInProgressShort) {
  RunTest([&]() -> net::awaitable<void> {
    SilentServer server(io);
    ClientHarness h;
    auto config = h.Config(server.Address());
    config.TLS = true;
    config.TlsHandshakeLimit = 1h;  // only the stop can end this handshake within the test
    h.Begin(io, config);
    CO_ASSERT_TRUE(co_await WaitFor([&] { return !server.held.empty(); }));
    co_await h.Stop();  // fails the test unless Start returns soon after Close
    EXPECT_EQ(h.changes.back().Current, ClientState::ClientClosed);
    EXPECT_EQ(h.CountChanges(ClientState::ClientConnected), 0);
  });
}

}  // namespace
}  // namespace pravellix::testing
