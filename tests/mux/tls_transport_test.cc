// The session over a TLS transport: the same code as over TCP, with a certificate made at test time.
// Many streams of mixed write sizes (small frames packed into records, large payloads written
// straight) arrive intact, both ways at once; a peer that closes its socket without close_notify
// ends the session as a TCP close would (quietly at a frame boundary, "unexpected EOF" within a
// frame), and one that sends garbage instead of TLS records ends it with an error.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <boost/asio/ssl/context.hpp>

#include "common/tls_cert.h"
#include "harness.h"
#include "mux/frame.h"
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

std::string TransportPattern(size_t n, int seed) {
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
      for (size_t size : write_sizes) sent[i] += TransportPattern(size, i * 31 + static_cast<int>(size % 17));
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

// Writes `data` on `stream` in pieces of `sizes` (in turn, until all is written), then closes its
// write side.
// (`data` by value: the coroutine outlives the caller's expression.)
net::awaitable<void> WriteInPieces(std::shared_ptr<MuxStream> stream, std::string data,
                                   const std::vector<size_t>& sizes) {
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    auto [written, err] = co_await stream->Write(net::buffer(data.data() + at, n));
    EXPECT_FALSE(err) << err.Text();
    if (err) break;
    at += n;
  }
  co_await stream->CloseWrite();
}

net::awaitable<std::string> ReadToEnd(std::shared_ptr<MuxStream> stream) {
  std::string all;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [n, err] = co_await stream->Read(net::buffer(buf));
    all.append(buf.data(), n);
    if (err) break;
  }
  co_return all;
}

TEST_F(TlsSessionTest, TinyFramesAndMultiMiBPayloadsCrossBothWaysIntact) {
  // Bursts of tiny writes (each its own frame, many of them in one batch) between payloads of
  // several MiB, on every stream, in both directions at once.
  const std::vector<size_t> sizes = {1, 12, 3, 30, 2, 700, 5, 1, 2 * 1024 * 1024 + 5, 7, 16 * 1024 - 12, 1,
                                     3 * 1024 * 1024, 9, 16 * 1024 + 1, 4};
  constexpr int kStreams = 6;
  auto payload = [](int stream, bool from_client) {
    return TransportPattern(5 * 1024 * 1024 + 333 + static_cast<size_t>(stream) * 17,
                            stream * 2 + (from_client ? 0 : 1));
  };
  RunBounded(
      ioc_,
      [&]() -> net::awaitable<void> {
        co_await Connect();
        if (!client_ || !server_) co_return;
        auto executor = co_await net::this_coro::executor;
        int finished = 0;
        std::vector<std::string> at_server(kStreams), at_client(kStreams);
        // One side of stream `index`: writes its payload in pieces while reading what the other
        // side sends into `into`.
        auto both_ways = [&](std::shared_ptr<mux::MuxStream> stream, int index, bool from_client,
                             std::string& into) {
          net::co_spawn(executor, WriteInPieces(stream, payload(index, from_client), sizes),
                        [&](std::exception_ptr) { ++finished; });
          net::co_spawn(
              executor,
              [&finished, &into, stream]() -> net::awaitable<void> {
                into = co_await ReadToEnd(stream);
                ++finished;
              },
              net::detached);
        };
        net::co_spawn(
            executor,
            [&]() -> net::awaitable<void> {
              for (int i = 0; i < kStreams; ++i) {
                auto [stream, err] = co_await server_->Accept();
                if (err) co_return;
                const int index = static_cast<int>((stream->StreamID() - 1) / 2);
                both_ways(stream, index, false, at_server[index]);
              }
            },
            net::detached);
        for (int i = 0; i < kStreams; ++i) {
          auto [stream, err] = co_await client_->Open();
          EXPECT_FALSE(err);
          if (err) co_return;
          both_ways(stream, i, true, at_client[i]);
        }
        while (finished < 4 * kStreams) co_await Sleep(5ms);
        for (int i = 0; i < kStreams; ++i) {
          EXPECT_TRUE(at_server[i] == payload(i, true)) << "to the server, stream " << i << ": " << at_server[i].size();
          EXPECT_TRUE(at_client[i] == payload(i, false)) << "to the client, stream " << i << ": " << at_client[i].size();
        }
      },
      120s);
  // With both ways busy, a window update can still be on its way when the other side has closed
  // and forgotten the stream: the session notes that with a warning. Nothing else is logged.
  for (const LogCapture* log : {&client_log_, &server_log_}) {
    for (const std::string& text : log->Texts()) {
      EXPECT_EQ(text.rfind("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 ", 0), 0u) << text;
    }
  }
}

// How a session ends when its peer sends `wire` and then closes its socket (without close_notify):
// the same over TLS as over plain TCP.
struct EndingCase {
  std::string name;
  std::string wire;
  std::string shutdown;  // the session's shutdown error
  std::vector<std::string> log;
};

void PrintTo(const EndingCase& c, std::ostream* out) {
  *out << c.name;
}

class TlsSessionEnding : public TlsSessionTest, public ::testing::WithParamInterface<EndingCase> {
 protected:
  // A server session whose raw peer sends `wire` (inside TLS when `tls`), then `garbage` straight
  // onto the socket, then closes. Returns the session's shutdown error and its log lines.
  std::pair<std::string, std::vector<std::string>> Outcome(bool tls, const std::string& wire,
                                                           const std::string& garbage = {}) {
    LogCapture log;
    std::string shutdown;
    RunBounded(ioc_, [&]() -> net::awaitable<void> {
      auto sockets = LoopbackPair(ioc_);
      std::unique_ptr<TlsChannel> peer, mine;
      if (tls) {
        auto [p, pec] = TlsChannel::Create(std::move(sockets.first), client_tls_);
        auto [m, mec] = TlsChannel::Create(std::move(sockets.second), server_tls_);
        peer = std::move(p), mine = std::move(m);
        bool shaken = false;
        net::co_spawn(
            ioc_,
            [&]() -> net::awaitable<void> {
              auto [ec] = co_await mine->Handshake(TlsChannel::Side::kServer);
              EXPECT_FALSE(ec) << ec.message();
              shaken = true;
            },
            net::detached);
        auto [ec] = co_await peer->Handshake(TlsChannel::Side::kClient);
        EXPECT_FALSE(ec) << ec.message();
        while (!shaken) co_await Sleep(1ms);
      }
      MuxConfig cfg;
      cfg.LogOutput = log.Sink();
      const int session_fd = tls ? mine->Socket().native_handle() : sockets.second.native_handle();
      auto [session, err] = tls ? MuxSession::Create(Transport(std::move(mine)), &cfg, Role::Server)
                                : MuxSession::Create(std::move(sockets.second), &cfg, Role::Server);
      EXPECT_FALSE(err);
      if (err) co_return;
      tcp::socket& raw = tls ? peer->Socket() : sockets.first;
      if (tls) {
        const std::vector<net::const_buffer> list = {net::buffer(wire)};
        co_await peer->WriteAll(list);
      } else {
        co_await net::async_write(raw, net::buffer(wire), kTuple);
      }
      if (!garbage.empty()) co_await net::async_write(raw, net::buffer(garbage), kTuple);
      // The session reads it all before the end comes: nothing is left unread on its socket (or
      // the session has ended and closed it).
      for (int unread = 1; ::ioctl(session_fd, FIONREAD, &unread) == 0 && unread > 0;) co_await Sleep(1ms);
      // The end of the peer's sending (a FIN: closing a socket with unread bytes, such as the
      // server's session tickets, would reset the connection instead).
      raw.shutdown(tcp::socket::shutdown_send);
      co_await session->Done();
      shutdown = session->ShutdownError().Text();
      session->Close();
      raw.close();
    });
    return {shutdown, log.Texts()};
  }
};

TEST_P(TlsSessionEnding, IsTheSameAsOverTcp) {
  const EndingCase& c = GetParam();
  auto [tls_shutdown, tls_log] = Outcome(true, c.wire);
  auto [tcp_shutdown, tcp_log] = Outcome(false, c.wire);
  EXPECT_EQ(tls_shutdown, c.shutdown);
  EXPECT_EQ(tls_log, c.log);
  EXPECT_EQ(tls_shutdown, tcp_shutdown);
  EXPECT_EQ(tls_log, tcp_log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsSessionEnding,
    ::testing::Values(
        EndingCase{"AtAFrameBoundary", HeaderWire(MuxFrameType::Ping, 0, 0, 7), "EOF", {}},
        EndingCase{"WithinAHeader",
                   HeaderWire(MuxFrameType::Ping, 0, 0, 7) + Bytes({0, 2, 0}),
                   "unexpected EOF",
                   {"[ERR] yamux: Failed to read header: unexpected EOF"}},
        EndingCase{"WithinAPayload",
                   HeaderWire(MuxFrameType::Data, FlagSYN, 1, 40000) + std::string(20000, 'p'),
                   "unexpected EOF",
                   {"[ERR] yamux: Failed to read stream data: unexpected EOF"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TlsSessionEnding, GarbageInsteadOfRecordsEndsTheSessionWithAnError) {
  struct Case {
    std::string name;
    std::string garbage;
  };
  for (const Case& c : {Case{"PlainHttp", "GET / HTTP/1.1\r\n\r\n"},
                        Case{"RecordThatDoesNotDecrypt", Bytes({0x17, 0x03, 0x03, 0x00, 0x20}) + std::string(32, 'z')}}) {
    // Garbage after a whole frame, and garbage in the middle of one.
    for (const std::string& wire : {HeaderWire(MuxFrameType::Ping, 0, 0, 7),
                                    HeaderWire(MuxFrameType::Data, FlagSYN, 1, 40000) + std::string(100, 'p')}) {
      auto [shutdown, log] = Outcome(true, wire, c.garbage);
      EXPECT_NE(shutdown, "EOF") << c.name;
      EXPECT_NE(shutdown, "unexpected EOF") << c.name;
      // The read's failure is logged first (a write the session attempts afterwards fails too, as
      // it did on Asio's stream, and may be what the session ends with).
      ASSERT_FALSE(log.empty()) << c.name;
      EXPECT_EQ(log[0].rfind("[ERR] yamux: Failed to read ", 0), 0u) << log[0];
      EXPECT_NE(log[0].find("(SSL routines)"), std::string::npos) << log[0];
    }
  }
}

}  // namespace
}  // namespace pravellix::mux::testing
