// The TLS driver under the multiplexer on its own, over real sockets on loopback with certificates
// made at test time. Where it replaces Asio's TLS stream, the same situation is run against both
// and the error codes must be the same (messages and the end-of-stream mapping depend on them):
// handshake failures, garbage from a peer, a peer that closes without close_notify. Plus what a
// driver with its own buffers can get wrong: reads smaller than a record, records cut off by the
// connection's end, and speaking with Asio's stream on the other end.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/tls_cert.h"
#include "harness.h"
#include "mux/transport.h"

namespace pravellix::mux::testing {
namespace {

namespace ssl = net::ssl;
using boost::system::error_code;

enum class Driver { kAsio, kChannel };

std::string Describe(const error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value()) + " " + ec.message();
}

std::string ChannelPattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13 + i / 1021) % 253);
  return s;
}

// One end of a TLS connection, on either driver, behind the few calls the tests need.
struct TlsEnd {
  std::optional<ssl::stream<tcp::socket>> asio;
  std::unique_ptr<TlsChannel> channel;

  TlsEnd(Driver driver, tcp::socket socket, const std::shared_ptr<ssl::context>& context) {
    if (driver == Driver::kAsio) {
      asio.emplace(std::move(socket), *context);
    } else {
      auto [made, ec] = TlsChannel::Create(std::move(socket), context);
      EXPECT_FALSE(ec) << ec.message();
      channel = std::move(made);
    }
  }
  SSL* handle() { return asio ? asio->native_handle() : channel->native_handle(); }
  tcp::socket& socket() { return asio ? asio->next_layer() : channel->Socket(); }

  // The client's checks as the tunnel client sets them: the name (with server name indication) or
  // the IP address the certificate must carry.
  void ExpectHost(const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(handle());
    error_code literal;
    net::ip::make_address(host, literal);
    if (!literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle(), host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }

  net::awaitable<error_code> Handshake(bool client) {
    if (asio) {
      auto [ec] = co_await asio->async_handshake(client ? ssl::stream_base::client : ssl::stream_base::server, kTuple);
      co_return ec;
    }
    auto [ec] = co_await channel->Handshake(client ? TlsChannel::Side::kClient : TlsChannel::Side::kServer);
    co_return ec;
  }
  net::awaitable<std::pair<error_code, size_t>> ReadSome(net::mutable_buffer into) {
    if (asio) {
      auto [ec, n] = co_await asio->async_read_some(into, kTuple);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await channel->async_read_some(into, kTuple);
    co_return std::pair{ec, n};
  }
  net::awaitable<error_code> Write(const std::string& bytes) {
    if (asio) {
      auto [ec, n] = co_await net::async_write(*asio, net::buffer(bytes), kTuple);
      co_return ec;
    }
    const std::vector<net::const_buffer> list = {net::buffer(bytes)};
    auto [ec, n] = co_await channel->WriteAll(list);
    co_return ec;
  }
  // Reads until the connection fails or ends; returns what came and how it ended.
  net::awaitable<std::pair<std::string, error_code>> ReadToEnd() {
    std::string all;
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await ReadSome(net::buffer(buf));
      all.append(buf, n);
      if (ec) co_return std::pair{std::move(all), ec};
    }
  }
};

// Forwards bytes both ways between a client and a server; once cut, lets `budget` more bytes
// from the client through and then closes the server's connection: the server sees its peer end
// at an exact byte.
struct CuttingRelay {
  CuttingRelay(net::io_context& ioc, tcp::socket to_client, tcp::socket to_server)
      : client(std::move(to_client)), server(std::move(to_server)) {
    net::co_spawn(ioc, Pump(client, server, true), net::detached);
    net::co_spawn(ioc, Pump(server, client, false), net::detached);
  }
  void Cut(size_t after) { budget = after; }

  net::awaitable<void> Pump(tcp::socket& from, tcp::socket& to, bool from_client) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(net::buffer(buf), kTuple);
      if (ec) break;
      size_t pass = n;
      if (from_client && budget) pass = std::min(n, *budget), *budget -= pass;
      auto [wec, w] = co_await net::async_write(to, net::buffer(buf, pass), kTuple);
      if (wec) break;
      if (from_client && budget && *budget == 0) break;
    }
    error_code ignored;
    to.close(ignored);
  }

  tcp::socket client, server;
  std::optional<size_t> budget;
};

class TlsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trusted_ = Context("127.0.0.1", "localhost");
    other_ = Context("localhost", "127.0.0.1");  // a subject of its own, as an impostor's would be
    named_only_ = Context("tunnel.example", "");
  }

  struct Contexts {
    std::shared_ptr<ssl::context> server, client;  // the client trusts the server's certificate
  };
  static Contexts Context(const std::string& name, const std::string& second) {
    std::vector<std::string> names = {name};
    if (!second.empty()) names.push_back(second);
    auto [made, err] = MakeSelfSignedCertificate(names);
    EXPECT_FALSE(err) << err.Text();
    Contexts c;
    c.server = std::make_shared<ssl::context>(ssl::context::tls_server);
    c.server->use_certificate_chain(net::buffer(made.certificate_pem));
    c.server->use_private_key(net::buffer(made.private_key_pem), ssl::context::pem);
    c.client = std::make_shared<ssl::context>(ssl::context::tls_client);
    c.client->set_verify_mode(ssl::verify_peer);
    c.client->add_certificate_authority(net::buffer(made.certificate_pem));
    return c;
  }

  // Both ends, handshaken (the handshakes must succeed), on `driver`; through `relay` if given.
  net::awaitable<std::pair<std::unique_ptr<TlsEnd>, std::unique_ptr<TlsEnd>>> Connected(
      Driver client_driver, Driver server_driver, std::unique_ptr<CuttingRelay>* relay = nullptr) {
    auto sockets = LoopbackPair(ioc_);
    tcp::socket a = std::move(sockets.first), b = std::move(sockets.second);
    if (relay) {
      auto [c, d] = LoopbackPair(ioc_);
      *relay = std::make_unique<CuttingRelay>(ioc_, std::move(b), std::move(c));
      b = std::move(d);
    }
    auto client = std::make_unique<TlsEnd>(client_driver, std::move(a), trusted_.client);
    auto server = std::make_unique<TlsEnd>(server_driver, std::move(b), trusted_.server);
    client->ExpectHost("127.0.0.1");
    std::optional<error_code> server_ec;
    net::co_spawn(
        ioc_, [&]() -> net::awaitable<void> { server_ec = co_await server->Handshake(false); }, net::detached);
    error_code client_ec = co_await client->Handshake(true);
    while (!server_ec) co_await Sleep(1ms);
    EXPECT_FALSE(client_ec) << Describe(client_ec);
    EXPECT_FALSE(*server_ec) << Describe(*server_ec);
    co_return std::pair{std::move(client), std::move(server)};
  }

  net::io_context ioc_;
  Contexts trusted_, other_, named_only_;
};

// ---------------------------------------------------------------------------------------------
// Handshake failures: the same codes on both ends as with Asio's stream.

enum class ServerKind {
  kTls,           // a TLS server with the case's certificate
  kPlainAnswer,   // answers the client's hello in plain HTTP
  kClosesAtOnce,  // closes the connection as soon as the hello came
};

struct HandshakeCase {
  std::string name;
  std::string certificate;  // "trusted", "other" (not trusted), "named_only" (names no address)
  std::string host;         // what the client checks
  ServerKind server;
  std::string client_message;  // what the client's code says (the cause in the tunnel's error)
};

void PrintTo(const HandshakeCase& c, std::ostream* out) {
  *out << c.name;
}

class TlsHandshakeFailure : public TlsChannelTest, public ::testing::WithParamInterface<HandshakeCase> {
 protected:
  // Runs the case with both ends on `driver`; returns the client's and the server's codes.
  std::pair<error_code, error_code> Run(Driver driver) {
    const HandshakeCase& c = GetParam();
    error_code client_ec, server_ec;
    RunBounded(ioc_, [&]() -> net::awaitable<void> {
      auto sockets = LoopbackPair(ioc_);
      tcp::socket a = std::move(sockets.first), b = std::move(sockets.second);
      const Contexts& server_side = c.certificate == "other" ? other_ : c.certificate == "named_only" ? named_only_ : trusted_;
      auto client_trust = c.certificate == "other" ? trusted_.client : server_side.client;
      TlsEnd client(driver, std::move(a), client_trust);
      client.ExpectHost(c.host);
      bool server_done = false;
      net::co_spawn(
          ioc_,
          [&]() -> net::awaitable<void> {
            if (c.server == ServerKind::kTls) {
              TlsEnd server(driver, std::move(b), server_side.server);
              server_ec = co_await server.Handshake(false);
            } else {
              char hello[512];
              co_await b.async_read_some(net::buffer(hello), kTuple);
              if (c.server == ServerKind::kPlainAnswer) {
                co_await net::async_write(b, net::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), kTuple);
              }
              b.close();
            }
            server_done = true;
          },
          net::detached);
      client_ec = co_await client.Handshake(true);
      client.socket().close();  // a server still waiting for the client's next flight sees the end
      while (!server_done) co_await Sleep(1ms);
    });
    return {client_ec, server_ec};
  }
};

TEST_P(TlsHandshakeFailure, GivesTheCodesAsiosStreamGave) {
  const HandshakeCase& c = GetParam();
  auto [asio_client, asio_server] = Run(Driver::kAsio);
  auto [client, server] = Run(Driver::kChannel);
  ASSERT_TRUE(asio_client) << "the case does not fail with Asio's stream";
  EXPECT_EQ(Describe(client), Describe(asio_client)) << "client";
  EXPECT_EQ(client.message(), c.client_message);
  if (c.server == ServerKind::kTls) {
    EXPECT_TRUE(asio_server);
    EXPECT_EQ(Describe(server), Describe(asio_server)) << "server";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshakeFailure,
    ::testing::Values(
        HandshakeCase{"UntrustedCertificate", "other", "127.0.0.1", ServerKind::kTls,
                      "certificate verify failed (SSL routines)"},
        HandshakeCase{"WrongHostName", "trusted", "tunnel.example", ServerKind::kTls,
                      "certificate verify failed (SSL routines)"},
        HandshakeCase{"WrongAddress", "named_only", "127.0.0.1", ServerKind::kTls,
                      "certificate verify failed (SSL routines)"},
        HandshakeCase{"PlainServer", "trusted", "127.0.0.1", ServerKind::kPlainAnswer,
                      "wrong version number (SSL routines)"},
        HandshakeCase{"ServerClosesAtOnce", "trusted", "127.0.0.1", ServerKind::kClosesAtOnce,
                      "stream truncated"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TlsChannelTest, VerifyResultNamesTheCertificateProblem) {
  // The tunnel's error text adds the check's own reason; it comes from the SSL object.
  struct Case {
    const Contexts* server;
    std::shared_ptr<ssl::context> trust;
    std::string host;
    long verify;
  };
  const std::vector<Case> cases = {{&other_, trusted_.client, "127.0.0.1", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
                                   {&trusted_, trusted_.client, "tunnel.example", X509_V_ERR_HOSTNAME_MISMATCH},
                                   {&named_only_, named_only_.client, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH}};
  for (const Case& c : cases) {
    RunBounded(ioc_, [&]() -> net::awaitable<void> {
      auto [a, b] = LoopbackPair(ioc_);
      TlsEnd client(Driver::kChannel, std::move(a), c.trust);
      TlsEnd server(Driver::kChannel, std::move(b), c.server->server);
      client.ExpectHost(c.host);
      bool server_done = false;
      net::co_spawn(
          ioc_,
          [&]() -> net::awaitable<void> {
            co_await server.Handshake(false);
            server_done = true;
          },
          net::detached);
      error_code ec = co_await client.Handshake(true);
      EXPECT_TRUE(ec) << c.host;
      EXPECT_EQ(SSL_get_verify_result(client.handle()), c.verify) << c.host;
      client.socket().close();
      // The server's side ends with the refusal; it uses `server` until then.
      while (!server_done) co_await Sleep(1ms);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

// Caller buffers smaller than a record (and odd sizes across records): every byte arrives once,
// in order, through either read interface.
TEST_F(TlsChannelTest, ReadsSmallerThanARecordHandOutEveryByteOnce) {
  const std::vector<size_t> read_sizes = {1, 5, 12, 1000, 16 * 1024 - 1, 16 * 1024 + 3, 100 * 1024};
  const std::string sent = ChannelPattern(120 * 1024 + 17, 3);
  for (bool through_stream_interface : {false, true}) {
    for (size_t read_size : read_sizes) {
      RunBounded(ioc_, [&]() -> net::awaitable<void> {
        auto [client, server] = co_await Connected(Driver::kChannel, Driver::kChannel);
        // Three writes: a tiny one, one large, one in many small pieces of a single batch.
        std::vector<net::const_buffer> pieces;
        for (size_t at = 80 * 1024 + 17; at < sent.size(); at += 999) {
          pieces.push_back(net::buffer(sent.data() + at, std::min<size_t>(999, sent.size() - at)));
        }
        bool written = false;
        net::co_spawn(
            ioc_,
            [&, c = client.get()]() -> net::awaitable<void> {
              // (Lists made first: GCC 12 mishandles braced lists around co_await.)
              const std::vector<net::const_buffer> tiny = {net::buffer(sent.data(), 17)};
              const std::vector<net::const_buffer> large = {net::buffer(sent.data() + 17, 80 * 1024)};
              co_await c->channel->WriteAll(tiny);
              co_await c->channel->WriteAll(large);
              co_await c->channel->WriteAll(pieces);
              written = true;
            },
            net::detached);
        std::string got;
        std::vector<char> buf(read_size);
        while (got.size() < sent.size()) {
          size_t n = 0;
          error_code ec;
          if (through_stream_interface) {
            auto [e, m] = co_await server->channel->async_read_some(net::buffer(buf), kTuple);
            ec = e, n = m;
          } else {
            auto [e, m] = co_await server->channel->ReadAtLeast(net::buffer(buf), 1);
            ec = e, n = m;
          }
          EXPECT_LE(n, read_size);
          got.append(buf.data(), n);
          if (ec) {
            ADD_FAILURE() << Describe(ec);
            break;
          }
        }
        while (!written) co_await Sleep(1ms);
        EXPECT_TRUE(got == sent) << "read size " << read_size << ", stream interface " << through_stream_interface
                                 << ", got " << got.size() << " of " << sent.size();
      });
    }
  }
}

TEST_F(TlsChannelTest, ReadAtLeastWaitsForTheWholeAmount) {
  RunBounded(ioc_, [&]() -> net::awaitable<void> {
    auto [client, server] = co_await Connected(Driver::kChannel, Driver::kChannel);
    const std::string sent = ChannelPattern(70000, 9);
    bool written = false;
    net::co_spawn(
        ioc_,
        [&, c = client.get()]() -> net::awaitable<void> {
          // In parts with pauses: the reader has to come back to the socket several times.
          for (size_t at = 0; at < sent.size(); at += 10000) {
            const std::vector<net::const_buffer> part = {
                net::buffer(sent.data() + at, std::min<size_t>(10000, sent.size() - at))};
            co_await c->channel->WriteAll(part);
            co_await Sleep(5ms);
          }
          written = true;
        },
        net::detached);
    std::string got(sent.size(), '\0');
    auto [ec, n] = co_await server->channel->ReadAtLeast(net::buffer(got), got.size());
    EXPECT_FALSE(ec) << Describe(ec);
    EXPECT_EQ(n, sent.size());
    EXPECT_TRUE(got == sent);
    while (!written) co_await Sleep(1ms);
  });
}

// A read given up (a time limit, as around the CONNECT answer) ends that read only.
TEST_F(TlsChannelTest, ACancelledReadLeavesTheConnectionUsable) {
  using namespace net::experimental::awaitable_operators;
  RunBounded(ioc_, [&]() -> net::awaitable<void> {
    auto [client, server] = co_await Connected(Driver::kChannel, Driver::kChannel);
    char buf[16];
    net::steady_timer timer(ioc_, 20ms);
    auto outcome = co_await (server->ReadSome(net::buffer(buf)) || timer.async_wait(kTuple));
    EXPECT_EQ(outcome.index(), 1u);
    co_await client->Write("after");
    auto [ec, n] = co_await server->ReadSome(net::buffer(buf));
    EXPECT_FALSE(ec) << Describe(ec);
    EXPECT_EQ(std::string(buf, n), "after");
  });
}

// Bytes that are no TLS record after the handshake: a failure code (the same as Asio's stream
// gave), never a crash, and the same failure on every later read.
struct GarbageCase {
  std::string name;
  std::string bytes;
};

void PrintTo(const GarbageCase& c, std::ostream* out) {
  *out << c.name;
}

class TlsGarbage : public TlsChannelTest, public ::testing::WithParamInterface<GarbageCase> {
 protected:
  error_code Run(Driver driver) {
    error_code first;
    RunBounded(ioc_, [&]() -> net::awaitable<void> {
      auto [client, server] = co_await Connected(driver, driver);
      co_await client->Write("fine so far");
      // Straight onto the socket, around TLS.
      co_await net::async_write(client->socket(), net::buffer(GetParam().bytes), kTuple);
      char buf[64];
      auto [ec, n] = co_await server->ReadSome(net::buffer(buf));
      EXPECT_FALSE(ec);
      EXPECT_EQ(std::string(buf, n), "fine so far");
      auto [ec1, n1] = co_await server->ReadSome(net::buffer(buf));
      first = ec1;
      EXPECT_TRUE(ec1) << "garbage was taken as data";
      EXPECT_EQ(n1, 0u);
      if (driver == Driver::kChannel) {
        auto [ec2, n2] = co_await server->channel->ReadAtLeast(net::buffer(buf), 1);
        EXPECT_EQ(Describe(ec2), Describe(ec1)) << "a later read";
      }
      // Writing on a connection whose read side failed fails too.
      write_after = co_await server->Write("too late");
    });
    return first;
  }
  error_code write_after;
};

TEST_P(TlsGarbage, IsAFailureAsWithAsiosStream) {
  error_code asio = Run(Driver::kAsio);
  const error_code asio_write = write_after;
  error_code channel = Run(Driver::kChannel);
  EXPECT_EQ(Describe(channel), Describe(asio));
  EXPECT_TRUE(write_after);
  EXPECT_EQ(Describe(write_after), Describe(asio_write));
  EXPECT_NE(channel, net::error::eof);
  EXPECT_EQ(channel.category(), net::error::get_ssl_category()) << Describe(channel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsGarbage,
    ::testing::Values(GarbageCase{"PlainHttp", "GET / HTTP/1.1\r\nHost: example\r\n\r\n"},
                      GarbageCase{"RecordLongerThanAllowed", Bytes({0x17, 0x03, 0x03, 0xff, 0xff}) + std::string(64, 'x')},
                      GarbageCase{"RecordThatDoesNotDecrypt", Bytes({0x17, 0x03, 0x03, 0x00, 0x30}) + std::string(48, 'y')},
                      GarbageCase{"UnknownRecordType", Bytes({0x63, 0x03, 0x03, 0x00, 0x05}) + "hello"}),
    [](const auto& info) { return info.param.name; });

// A peer that closes its connection without close_notify: the whole records before the cut are
// handed out, then "stream truncated" (which the transport reports as the end of the stream).
TEST_F(TlsChannelTest, ConnectionEndingWithoutCloseNotifyHandsOutWholeRecordsThenTruncation) {
  // TLS 1.3 with an AEAD suite: a full record of 16 KiB plaintext is 16406 bytes on the wire.
  constexpr size_t kFullRecord = 5 + 16 * 1024 + 1 + 16;
  struct Case {
    size_t cut_after;  // bytes of application data records that reach the server
    size_t expected;   // plaintext the server gets before the end
  };
  for (Case c : {Case{0, 0}, Case{100, 0}, Case{kFullRecord - 1, 0}, Case{kFullRecord, 16 * 1024},
                 Case{kFullRecord + 3, 16 * 1024}, Case{2 * kFullRecord, 32 * 1024}}) {
    RunBounded(ioc_, [&]() -> net::awaitable<void> {
      std::unique_ptr<CuttingRelay> relay;
      // Connected returns once the server has read the client's last handshake message, so every
      // byte the client sent so far has passed the relay: what passes from now on is data.
      auto [client, server] = co_await Connected(Driver::kChannel, Driver::kChannel, &relay);
      relay->Cut(c.cut_after);
      const std::string sent = ChannelPattern(100 * 1024, 5);
      co_await client->Write(sent);
      auto [got, ec] = co_await server->ReadToEnd();
      EXPECT_EQ(got.size(), c.expected) << "cut after " << c.cut_after;
      EXPECT_TRUE(sent.compare(0, got.size(), got) == 0);
      EXPECT_EQ(ec, ssl::error::stream_truncated) << Describe(ec);
      EXPECT_EQ(Transport::AsEndOfStream(ec), net::error::eof);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// With Asio's stream on the other end

TEST_F(TlsChannelTest, SpeaksWithAsiosStreamBothWays) {
  for (bool channel_is_client : {true, false}) {
    for (bool asio_ends : {true, false}) {
      RunBounded(ioc_, [&]() -> net::awaitable<void> {
        const Driver c = channel_is_client ? Driver::kChannel : Driver::kAsio;
        const Driver s = channel_is_client ? Driver::kAsio : Driver::kChannel;
        auto [client, server] = co_await Connected(c, s);
        TlsEnd& channel_end = channel_is_client ? *client : *server;
        TlsEnd& asio_end = channel_is_client ? *server : *client;
        // Both ways at once.
        const std::string to_asio = ChannelPattern(1024 * 1024 + 5, 1),
                          to_channel = ChannelPattern(700 * 1024 + 3, 2);
        std::string at_asio(to_asio.size(), '\0'), at_channel(to_channel.size(), '\0');
        int finished = 0;
        net::co_spawn(
            ioc_,
            [&]() -> net::awaitable<void> {
              auto [ec, n] = co_await net::async_read(*asio_end.asio, net::buffer(at_asio), kTuple);
              EXPECT_FALSE(ec) << Describe(ec);
              ++finished;
            },
            net::detached);
        net::co_spawn(
            ioc_,
            [&]() -> net::awaitable<void> {
              auto [ec, n] = co_await net::async_read(*channel_end.channel, net::buffer(at_channel), kTuple);
              EXPECT_FALSE(ec) << Describe(ec);
              ++finished;
            },
            net::detached);
        EXPECT_FALSE(co_await channel_end.Write(to_asio));
        EXPECT_FALSE(co_await asio_end.Write(to_channel));
        while (finished < 2) co_await Sleep(1ms);
        EXPECT_TRUE(at_asio == to_asio);
        EXPECT_TRUE(at_channel == to_channel);

        if (asio_ends) {
          // close_notify from Asio's stream: a clean end for the channel.
          bool shut = false;
          net::co_spawn(
              ioc_,
              [&]() -> net::awaitable<void> {
                co_await asio_end.asio->async_shutdown(kTuple);  // waits for an answer that never comes
                shut = true;
              },
              net::detached);
          auto [rest, ec] = co_await channel_end.ReadToEnd();
          EXPECT_EQ(rest, "");
          EXPECT_EQ(ec, net::error::eof) << Describe(ec);
          channel_end.socket().close();
          while (!shut) co_await Sleep(1ms);
        } else {
          // The channel closes without close_notify: Asio's stream calls that a truncation.
          channel_end.socket().close();
          auto [rest, ec] = co_await asio_end.ReadToEnd();
          EXPECT_EQ(rest, "");
          EXPECT_EQ(ec, ssl::error::stream_truncated) << Describe(ec);
        }
      });
    }
  }
}

}  // namespace
}  // namespace pravellix::mux::testing
