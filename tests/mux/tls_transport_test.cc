// The session over a TLS transport: the same code as over TCP, with a certificate made at test time.
// Many streams of mixed write sizes (small frames packed into records, large payloads written
// straight) arrive intact, and a peer that closes its socket without close_notify ends the
// session as a TCP close would, without an error line.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "common/tls_cert.h"
#include "harness.h"
#include "mux/transport.h"

namespace pravellix::mux::testing {
namespace {

namespace ssl = net::ssl;

// Two sessions, client and server, over one TLS connection on loopback.
class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [made, err] = MakeSelfSignedCertificate({"127.0.0.1"});
    ASSERT_FALSE(err) << err.Text();
    server_tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
    server_tls_->use_certificate_chain(net::buffer(made.certificate_pem));
    server_tls_->use_private_key(net::buffer(made.private_key_pem), ssl::context::pem);
    client_tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    client_tls_->set_verify_mode(ssl::verify_peer);
    client_tls_->add_certificate_authority(net::buffer(made.certificate_pem));
  }

  // Handshakes both ends and starts a session on each.
  net::awaitable<void> Connect() {
    auto [a, b] = LoopbackPair(ioc_);
    auto [client, client_create_ec] = TlsChannel::Create(std::move(a), client_tls_);
    auto [server, server_create_ec] = TlsChannel::Create(std::move(b), server_tls_);
    std::optional<boost::system::error_code> server_ec;
    net::co_spawn(
        ioc_,
        [&]() -> net::awaitable<void> {
          auto [ec] = co_await server->Handshake(TlsChannel::Side::kServer);
          server_ec = ec;
        },
        net::detached);
    auto [client_ec] = co_await client->Handshake(TlsChannel::Side::kClient);
    while (!server_ec) co_await Sleep(1ms);
    EXPECT_FALSE(client_ec) << client_ec.message();
    EXPECT_FALSE(*server_ec) << server_ec->message();
    MuxConfig client_cfg, server_cfg;
    client_cfg.LogOutput = client_log_.Sink();
    server_cfg.LogOutput = server_log_.Sink();
    auto [c, c_err] = MuxSession::Create(Transport(std::move(client)), &client_cfg, Role::Client);
    auto [s, s_err] = MuxSession::Create(Transport(std::move(server)), &server_cfg, Role::Server);
    EXPECT_FALSE(c_err);
    EXPECT_FALSE(s_err);
    client_ = c;
    server_ = s;
  }

  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
  }

  net::io_context ioc_;
  std::shared_ptr<ssl::context> server_tls_, client_tls_;
  LogCapture client_log_, server_log_;
  std::shared_ptr<MuxSession> client_, server_;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed) * 7 + i / 997) % 251);
  return s;
}

TEST_F(TlsSessionTest, StreamsOfMixedWriteSizesArriveIntact) {
  // Writes from a few bytes (packed with headers into one record) to beyond a record and a window.
  const std::vector<size_t> write_sizes = {1, 12, 700, 16 * 1024 - 12, 16 * 1024, 16 * 1024 + 1, 300 * 1024};
  constexpr int kStreams = 8;
  RunBounded(ioc_, [&]() -> net::awaitable<void> {
    co_await Connect();
    if (!client_ || !server_) co_return;
    int done = 0;
    std::vector<std::string> received(kStreams);
    auto executor = co_await net::this_coro::executor;
    net::co_spawn(
        executor,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < kStreams; ++i) {
            auto [stream, err] = co_await server_->Accept();
            if (err) co_return;
            net::co_spawn(
                executor,
                [&, stream]() -> net::awaitable<void> {
                  std::string all;
                  char buf[8192];
                  for (;;) {
                    auto [n, read_err] = co_await stream->Read(net::buffer(buf));
                    all.append(buf, n);
                    if (read_err) break;
                  }
                  received[(stream->StreamID() - 1) / 2] = std::move(all);
                  ++done;
                },
                net::detached);
          }
        },
        net::detached);
    std::vector<std::string> sent(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      for (size_t size : write_sizes) sent[i] += Pattern(size, i * 31 + static_cast<int>(size % 17));
    }
    int writers = 0;
    for (int i = 0; i < kStreams; ++i) {
      net::co_spawn(
          executor,
          [&, i]() -> net::awaitable<void> {
            auto [stream, err] = co_await client_->Open();
            EXPECT_FALSE(err);
            if (err) co_return;
            size_t at = 0;
            for (size_t size : write_sizes) {
              co_await stream->Write(net::buffer(sent[i].data() + at, size));
              at += size;
            }
            co_await stream->CloseWrite();
            ++writers;
          },
          net::detached);
    }
    while (done < kStreams || writers < kStreams) co_await Sleep(5ms);
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_EQ(received[i].size(), sent[i].size()) << "stream " << i;
      EXPECT_TRUE(received[i] == sent[i]) << "stream " << i;
    }
    EXPECT_EQ(writers, kStreams);
  });
  EXPECT_TRUE(client_log_.lines->empty()) << client_log_.lines->front();
  EXPECT_TRUE(server_log_.lines->empty()) << server_log_.lines->front();
}

TEST_F(TlsSessionTest, PeerClosingWithoutCloseNotifyEndsTheSessionQuietly) {
  RunBounded(ioc_, [&]() -> net::awaitable<void> {
    co_await Connect();
    if (!client_ || !server_) co_return;
    client_->Close();  // the socket closes without a TLS close_notify
    co_await server_->Done();
    EXPECT_TRUE(IsEof(server_->ShutdownError())) << server_->ShutdownError().Text();
  });
  EXPECT_TRUE(server_log_.lines->empty()) << server_log_.lines->front();
}

}  // namespace
}  // namespace pravellix::mux::testing
