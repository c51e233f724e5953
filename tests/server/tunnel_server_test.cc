// The tunnel server and the public entry, driven by a hand-made tunnel client built on the
// multiplexer's client role, so that every byte on the control stream and the request streams can
// be checked.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <map>

#include "mux/api.h"
#include "server/public_entry.h"
#include "server/tunnel_handshake.h"
#include "server_harness.h"

namespace pravellix::server::testing {
namespace {

std::string ConnectRequest(const std::string& identifier) {
  return "CONNECT /_controlPath/ HTTP/1.1\r\nHost: 127.0.0.1:80\r\nUser-Agent: test\r\n"
         "X-Devired-Identifier: " +
         identifier + "\r\n\r\n";
}

// Reads until the peer closes (or 64 KiB), with the socket's own failure ending it.
net::awaitable<std::string> ReadAll(tcp::socket& socket) {
  std::string all;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    all.append(chunk, n);
    if (ec || all.size() > 65536) break;
  }
  co_return all;
}

// A tunnel client reduced to the protocol: CONNECT, session, control stream, greeting.
struct RawTunnel {
  std::shared_ptr<mux::MuxSession> session;
  std::shared_ptr<mux::MuxStream> control;
  std::string connect_answer;
};

net::awaitable<RawTunnel> OpenRawTunnel(const std::string& address, const std::string& identifier) {
  RawTunnel tunnel;
  tcp::socket socket = co_await Connect(address);
  std::string request = ConnectRequest(identifier);
  co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
  std::string answer(kConnectedResponse.size(), '\0');
  auto [ec, n] = co_await net::async_read(socket, net::buffer(answer), net::as_tuple(net::use_awaitable));
  tunnel.connect_answer = answer.substr(0, n);
  if (ec || tunnel.connect_answer != kConnectedResponse) co_return tunnel;
  mux::MuxConfig config;
  auto [session, err] = mux::MuxSession::Create(std::move(socket), &config, mux::Role::Client);
  EXPECT_FALSE(err);
  if (err) co_return tunnel;
  auto [control, open_err] = co_await session->Open();
  EXPECT_FALSE(open_err);
  if (open_err) co_return tunnel;
  co_await control->Write(net::buffer(std::string_view("controlHandshake")));
  char reply[9] = {};
  control->SetReadDeadline(mux::MuxStream::Clock::now() + std::chrono::seconds(10));
  auto [rn, rerr] = co_await control->Read(net::buffer(reply));
  EXPECT_EQ(std::string(reply, rn), "controlOk");
  control->SetReadDeadline({});
  tunnel.session = session;
  tunnel.control = control;
  co_return tunnel;
}

// Reads one control message (they carry no nesting, so the first "}" ends one).
net::awaitable<std::string> ReadControlMessage(mux::MuxStream& control) {
  std::string message;
  char c;
  control.SetReadDeadline(mux::MuxStream::Clock::now() + std::chrono::seconds(10));
  while (message.empty() || message.back() != '}') {
    auto [n, err] = co_await control.Read(net::buffer(&c, 1));
    if (err) break;
    message.push_back(c);
  }
  co_return message;
}

// Reads a whole request head (up to the blank line) from a stream.
net::awaitable<std::string> ReadHead(mux::MuxStream& stream) {
  std::string head;
  char c;
  stream.SetReadDeadline(mux::MuxStream::Clock::now() + std::chrono::seconds(10));
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto [n, err] = co_await stream.Read(net::buffer(&c, 1));
    if (err) break;
    head.push_back(c);
  }
  co_return head;
}

class TunnelServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ServerUnderTest server{TestSettings(dir.path())};
};

TEST_F(TunnelServerTest, RefusesUnknownIdentifierWithNotFound) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    tcp::socket socket = co_await Connect(server.addresses().tunnel);
    std::string request = ConnectRequest("no-such-identifier");
    co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
    std::string answer = co_await ReadAll(socket);
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 9\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 13), "\r\n\r\nnot found") << answer;
  });
}

TEST_F(TunnelServerTest, AnswersTheExactConnectedLineAndTheGreeting) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    RawTunnel tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
    EXPECT_EQ(tunnel.connect_answer, "HTTP/1.1 200 Connected to Tunnel\r\n\r\n");
    EXPECT_TRUE(tunnel.control != nullptr);
    if (tunnel.session) tunnel.session->Close();
  });
}

TEST_F(TunnelServerTest, WrongGreetingEndsTheSession) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    tcp::socket socket = co_await Connect(server.addresses().tunnel);
    std::string request = ConnectRequest("demo-identifier");
    co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
    std::string answer(kConnectedResponse.size(), '\0');
    co_await net::async_read(socket, net::buffer(answer), net::as_tuple(net::use_awaitable));
    mux::MuxConfig config;
    auto [session, err] = mux::MuxSession::Create(std::move(socket), &config, mux::Role::Client);
    auto [control, open_err] = co_await session->Open();
    co_await control->Write(net::buffer(std::string_view("controlHandshakX")));
    char reply[9];
    control->SetReadDeadline(mux::MuxStream::Clock::now() + std::chrono::seconds(10));
    auto [n, read_err] = co_await control->Read(net::buffer(reply));
    EXPECT_TRUE(read_err) << "the server answered a wrong greeting";
    EXPECT_EQ(read_err.Text().find("deadline"), std::string::npos) << read_err.Text();
    session->Close();
  });
}

TEST_F(TunnelServerTest, PublicRequestsWithoutTunnelOrProjectAreRefused) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    auto no_tunnel = co_await PlainRequest(server.addresses().public_entry,
                                           MakeRequest(http::verb::get, "/", server.PublicHost("demo")));
    EXPECT_EQ(no_tunnel.result_int(), 502u);
    EXPECT_EQ(no_tunnel.body(), kNoTunnelBody);
    auto unknown = co_await PlainRequest(server.addresses().public_entry,
                                         MakeRequest(http::verb::get, "/", server.PublicHost("nobody")));
    EXPECT_EQ(unknown.result_int(), 404u);
    auto bare = co_await PlainRequest(server.addresses().public_entry,
                                      MakeRequest(http::verb::get, "/", server.addresses().public_entry));
    EXPECT_EQ(bare.result_int(), 404u);
  });
}

// The request on the stream carries the service's forwarding headers, not the public client's,
// and the answer written on the stream reaches the public client.
TEST_F(TunnelServerTest, RelaysRequestWithForwardingHeadersOfTheService) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    RawTunnel tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "other-identifier");
    if (!tunnel.control) co_return;
    auto executor = co_await net::this_coro::executor;
    http::response<http::string_body> public_answer;
    bool answered = false;
    auto request = MakeRequest(http::verb::post, "/path?q=1", server.PublicHost("other"), "hello");
    request.set("X-Forwarded-Host", "evil.example");
    request.set("X-Forwarded-Port", "1");
    request.insert("X-Forwarded-Proto", "gopher");
    request.insert("X-Forwarded-Proto", "ftp");
    request.set("X-Forwarded-For", "203.0.113.9");
    net::co_spawn(
        executor,
        [&]() -> net::awaitable<void> {
          public_answer = co_await PlainRequest(server.addresses().public_entry, request);
          answered = true;
        },
        net::detached);

    EXPECT_EQ(co_await ReadControlMessage(*tunnel.control),
              "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}");
    auto [stream, open_err] = co_await tunnel.session->Open();
    EXPECT_FALSE(open_err);
    if (open_err) co_return;
    std::string head = co_await ReadHead(*stream);
    EXPECT_EQ(head.rfind("POST /path?q=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("X-Forwarded-Host: example.test\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Forwarded-Port: 8443\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Forwarded-Proto: https\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Forwarded-For: 203.0.113.9, 127.0.0.1\r\n"), std::string::npos) << head;
    for (const char* gone : {"evil.example", "X-Forwarded-Port: 1\r\n", "gopher", "ftp"})
      EXPECT_EQ(head.find(gone), std::string::npos) << gone << " survived in\n" << head;
    char body[5];
    size_t got = 0;
    while (got < sizeof body) {
      auto [n, err] = co_await stream->Read(net::buffer(body + got, sizeof body - got));
      if (err) break;
      got += n;
    }
    EXPECT_EQ(std::string(body, got), "hello");
    // The body in two parts, the second after a pause: the service relays a body of known
    // length through a piece of that length, refilled as the rest arrives.
    co_await stream->Write(
        net::buffer(std::string_view("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Local: yes\r\n\r\nth")));
    net::steady_timer between(executor, std::chrono::milliseconds(50));
    co_await between.async_wait(net::as_tuple(net::use_awaitable));
    co_await stream->Write(net::buffer(std::string_view("ere")));
    for (int i = 0; i < 200 && !answered; ++i) {
      net::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(public_answer.result_int(), 201u);
    EXPECT_EQ(public_answer.body(), "there");
    EXPECT_EQ(public_answer["X-Local"], "yes");
    tunnel.session->Close();
  });
}

TEST_F(TunnelServerTest, NewerTunnelReplacesTheOlder) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    RawTunnel first = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
    RawTunnel second = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
    if (!first.control || !second.control) co_return;
    // The first one's control stream ends.
    char byte;
    first.control->SetReadDeadline(mux::MuxStream::Clock::now() + std::chrono::seconds(10));
    auto [n, err] = co_await first.control->Read(net::buffer(&byte, 1));
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Text().find("deadline"), std::string::npos) << err.Text();
    // Requests now go to the second.
    auto executor = co_await net::this_coro::executor;
    net::co_spawn(executor,
                  PlainRequest(server.addresses().public_entry,
                               MakeRequest(http::verb::get, "/", server.PublicHost("demo"))),
                  net::detached);
    EXPECT_EQ(co_await ReadControlMessage(*second.control),
              "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}");
    second.session->Close();
    first.session->Close();
  });
}

// A chunked 2 MiB answer streams through to the public client on a kept-alive connection, and a
// WebSocket upgrade is announced as protocol 3 and then relays raw bytes both ways.
TEST_F(TunnelServerTest, RelaysChunkedAnswersAndUpgrades) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    RawTunnel tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
    if (!tunnel.control) co_return;
    auto executor = co_await net::this_coro::executor;
    const std::string piece(64 * 1024, 'p');
    // The tunnel side: answers the first request chunked, then accepts the upgrade and echoes.
    net::co_spawn(
        executor,
        [&]() -> net::awaitable<void> {
          EXPECT_EQ(co_await ReadControlMessage(*tunnel.control),
                    "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}");
          auto [stream, err] = co_await tunnel.session->Open();
          if (err) co_return;
          co_await ReadHead(*stream);
          co_await stream->Write(
              net::buffer(std::string_view("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")));
          for (int i = 0; i < 32; ++i) {
            std::string chunk = "10000\r\n" + piece + "\r\n";
            co_await stream->Write(net::buffer(chunk));
          }
          co_await stream->Write(net::buffer(std::string_view("0\r\n\r\n")));
          EXPECT_EQ(co_await ReadControlMessage(*tunnel.control),
                    "{\"action\":1,\"transportProtocol\":3,\"localPort\":0}");
          auto [ws, ws_err] = co_await tunnel.session->Open();
          if (ws_err) co_return;
          co_await ReadHead(*ws);
          co_await ws->Write(net::buffer(std::string_view(
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")));
          char c[64];
          ws->SetReadDeadline({});
          for (;;) {
            auto [n, rerr] = co_await ws->Read(net::buffer(c));
            if (n > 0) co_await ws->Write(net::buffer(c, n));
            if (rerr) break;
          }
          co_await ws->Close();
        },
        net::detached);

    tcp::socket socket = co_await Connect(server.addresses().public_entry);
    std::string get = "GET /big HTTP/1.1\r\nHost: " + server.PublicHost("demo") + "\r\n\r\n";
    co_await net::async_write(socket, net::buffer(get), net::as_tuple(net::use_awaitable));
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(8 * 1024 * 1024);
    auto [rec, rn] = co_await http::async_read(socket, buffer, parser, net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_TRUE(parser.get().chunked());
    EXPECT_EQ(parser.get().body().size(), 32 * piece.size());
    EXPECT_EQ(buffer.size(), 0u);

    // Same connection: the upgrade.
    std::string upgrade = "GET /ws HTTP/1.1\r\nHost: " + server.PublicHost("demo") +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nping";
    co_await net::async_write(socket, net::buffer(upgrade), net::as_tuple(net::use_awaitable));
    std::string got;
    char chunk[256];
    const std::string expected_tail = "\r\n\r\nping";
    while (got.size() < 200 &&
           (got.size() < expected_tail.size() ||
            got.compare(got.size() - expected_tail.size(), expected_tail.size(), expected_tail) != 0)) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
      got.append(chunk, n);
      if (ec) break;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - expected_tail.size()), expected_tail) << got;
    socket.close();
    tunnel.session->Close();
  });
}

// A local service that answers before it has read the request's body (a 413 for a large upload):
// the answer reaches the public client at once, and the rest of the upload is dropped instead of
// being pushed into a stream nobody reads until a time limit ends it.
TEST_F(TunnelServerTest, AnEarlyAnswerReachesTheClientAtOnce) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    RawTunnel tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
    if (!tunnel.control) co_return;
    auto executor = co_await net::this_coro::executor;
    net::co_spawn(
        executor,
        [&]() -> net::awaitable<void> {
          co_await ReadControlMessage(*tunnel.control);
          auto [stream, err] = co_await tunnel.session->Open();
          if (err) co_return;
          co_await ReadHead(*stream);
          // The body is never read: the stream's window stays shut once it is full.
          co_await stream->Write(net::buffer(std::string_view(
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large")));
          co_await stream->Close();
        },
        net::detached);

    const auto started = std::chrono::steady_clock::now();
    tcp::socket socket = co_await Connect(server.addresses().public_entry);
    const size_t body_size = 64u << 20;
    std::string head = "POST /upload HTTP/1.1\r\nHost: " + server.PublicHost("demo") +
                       "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
    // The upload goes on in the background until the service stops taking it.
    bool upload_ended = false;
    net::co_spawn(
        executor,
        [&]() -> net::awaitable<void> {
          co_await net::async_write(socket, net::buffer(head), net::as_tuple(net::use_awaitable));
          std::string piece(1 << 20, 'u');
          for (size_t sent = 0; sent < body_size; sent += piece.size()) {
            auto [ec, n] =
                co_await net::async_write(socket, net::buffer(piece), net::as_tuple(net::use_awaitable));
            if (ec) break;
          }
          upload_ended = true;
        },
        net::detached);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, net::as_tuple(net::use_awaitable));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().result_int(), 413u);
    EXPECT_EQ(parser.get().body(), "too large");
    // Well before the 60 s a stalled body would be given.
    EXPECT_LT(waited, std::chrono::seconds(20));
    // Then the connection ends: the rest of the upload is not taken for long.
    for (int i = 0; i < 1000 && !upload_ended; ++i) {
      net::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    }
    EXPECT_TRUE(upload_ended) << "the service keeps taking an upload whose answer is out";
    socket.close();
    tunnel.session->Close();
  });
}

// Requests of a kept-alive public connection share one stream, announced once. A stream that the
// tunnel's side ends (after an answer, or on taking a request it does not answer: an idle local
// connection closed just then) is replaced for a request that can go again whole; a request whose
// body has gone into the ended stream is answered 502.
TEST_F(TunnelServerTest, KeptAliveRequestsShareOneStreamUntilItEnds) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    RawTunnel tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
    if (!tunnel.control) co_return;
    auto executor = co_await net::this_coro::executor;
    const std::string upload(100000, 'u');
    std::vector<std::string> heads;  // as the tunnel's side read them, tagged with their stream
    net::co_spawn(
        executor,
        [&]() -> net::awaitable<void> {
          auto answer = [](std::string_view text) {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
                   std::string(text);
          };
          EXPECT_EQ(co_await ReadControlMessage(*tunnel.control),
                    "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}");
          auto [first, err] = co_await tunnel.session->Open();
          if (err) co_return;
          for (const char* text : {"one", "two"}) {
            heads.push_back("first " + co_await ReadHead(*first));
            co_await first->Write(net::buffer(answer(text)));
          }
          co_await first->Close();  // right after the second answer
          EXPECT_EQ(co_await ReadControlMessage(*tunnel.control),
                    "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}");
          auto [second, err2] = co_await tunnel.session->Open();
          if (err2) co_return;
          heads.push_back("second " + co_await ReadHead(*second));
          co_await second->Write(net::buffer(answer("three")));
          heads.push_back("second " + co_await ReadHead(*second));
          co_await second->Close();  // took the request, gave no answer
          EXPECT_EQ(co_await ReadControlMessage(*tunnel.control),
                    "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}");
          auto [third, err3] = co_await tunnel.session->Open();
          if (err3) co_return;
          heads.push_back("third " + co_await ReadHead(*third));
          co_await third->Write(net::buffer(answer("four")));
          heads.push_back("third " + co_await ReadHead(*third));
          std::string body(upload.size(), '\0');
          size_t got = 0;
          while (got < body.size()) {
            auto [n, rerr] = co_await third->Read(net::buffer(body.data() + got, body.size() - got));
            if (rerr) break;
            got += n;
          }
          EXPECT_TRUE(body == upload);
          co_await third->Close();  // took the upload, gave no answer
        },
        net::detached);

    tcp::socket socket = co_await Connect(server.addresses().public_entry);
    boost::beast::flat_buffer buffer;
    auto exchange =
        [&](http::request<http::string_body> request) -> net::awaitable<http::response<http::string_body>> {
      request.prepare_payload();
      co_await http::async_write(socket, request, net::as_tuple(net::use_awaitable));
      http::response<http::string_body> response;
      auto [ec, n] = co_await http::async_read(socket, buffer, response, net::as_tuple(net::use_awaitable));
      if (ec) response.result(0);
      co_return response;
    };
    for (const char* expected : {"one", "two", "three", "four"}) {
      auto response = co_await exchange(
          MakeRequest(http::verb::get, std::string("/") + expected, server.PublicHost("demo")));
      EXPECT_EQ(response.result_int(), 200u) << expected;
      EXPECT_EQ(response.body(), expected);
    }
    auto refused =
        co_await exchange(MakeRequest(http::verb::post, "/upload", server.PublicHost("demo"), upload));
    EXPECT_EQ(refused.result_int(), 502u);
    EXPECT_EQ(heads.size(), 6u);
    const char* expected_heads[] = {"first GET /one ",   "first GET /two ",  "second GET /three ",
                                    "second GET /four ", "third GET /four ", "third POST /upload "};
    for (size_t i = 0; i < std::min<size_t>(heads.size(), 6); ++i)
      EXPECT_EQ(heads[i].rfind(expected_heads[i], 0), 0u) << heads[i];
    socket.close();
    tunnel.session->Close();
  });
}

// A stream the service never asked for is reset at once, and its data goes with it.
TEST_F(TunnelServerTest, UnrequestedStreamsAreReset) {
  RunBounded(server.loop(), [&]() -> net::awaitable<void> {
    RawTunnel tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
    if (!tunnel.control) co_return;
    auto [stream, err] = co_await tunnel.session->Open();
    if (err) co_return;
    co_await stream->Write(net::buffer(std::string(4096, 'x')));
    char byte;
    stream->SetReadDeadline(mux::MuxStream::Clock::now() + std::chrono::seconds(10));
    auto [n, read_err] = co_await stream->Read(net::buffer(&byte, 1));
    EXPECT_EQ(read_err.Text(), "connection reset");
    auto [w, write_err] = co_await stream->Write(net::buffer(&byte, 1));
    EXPECT_EQ(write_err.Text(), "connection reset");
    tunnel.session->Close();
  });
}

net::awaitable<void> Pause(std::chrono::milliseconds length) {
  net::steady_timer pause(co_await net::this_coro::executor, length);
  co_await pause.async_wait(net::as_tuple(net::use_awaitable));
}

// Writes `request` on a kept public connection and reads one answer; result 0 when none came.
net::awaitable<http::response<http::string_body>> Exchange(tcp::socket& socket,
                                                           boost::beast::flat_buffer& buffer,
                                                           const std::string& request) {
  http::response<http::string_body> response;
  auto [wec, wn] = co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
  if (wec) co_return response;
  auto [rec, rn] = co_await http::async_read(socket, buffer, response, net::as_tuple(net::use_awaitable));
  if (rec) response.result(0);
  co_return response;
}

std::string GetRequest(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The service with its head limits set for a test.
ServerSettings SettingsWithHeadLimits(const std::string& dir, HeadLimits limits) {
  ServerSettings settings = TestSettings(dir);
  settings.head_limits = limits;
  return settings;
}

// A kept-alive public connection may stay quiet for the quiet limit before its next request, far
// longer than a head may take to arrive once it has begun: a fresh connection, one that has had an
// answer, and one that holds a tunnel's stream (its next request goes on that stream) are all
// served after a quiet time past the head limit.
TEST(PublicEntryHeadLimitsTest, AQuietConnectionIsServedPastTheHeadLimit) {
  using namespace std::chrono_literals;
  enum class Before { Nothing, AnAnswer, ATunnelledAnswer };
  const struct {
    const char* name;
    Before before;
  } cases[] = {
      {"a fresh connection", Before::Nothing},
      {"after an answer", Before::AnAnswer},
      {"holding a tunnel's stream", Before::ATunnelledAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerUnderTest server(SettingsWithHeadLimits(dir.path(), {.quiet = 30s, .whole = 300ms}));
    RunBounded(server.loop(), [&]() -> net::awaitable<void> {
      const bool tunnelled = c.before == Before::ATunnelledAnswer;
      RawTunnel tunnel;
      std::vector<std::string> heads;  // as the tunnel's side read them, on its one stream
      if (tunnelled) {
        tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
        if (!tunnel.control) co_return;
        auto executor = co_await net::this_coro::executor;
        net::co_spawn(
            executor,
            [&]() -> net::awaitable<void> {
              co_await ReadControlMessage(*tunnel.control);
              auto [stream, err] = co_await tunnel.session->Open();
              if (err) co_return;
              for (const char* text : {"one", "two"}) {
                std::string head = co_await ReadHead(*stream);
                if (head.empty()) co_return;
                heads.push_back(head);
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n" + std::string(text);
                co_await stream->Write(net::buffer(answer));
              }
            },
            net::detached);
      }
      const std::string host = server.PublicHost(tunnelled ? "demo" : "nobody");
      tcp::socket socket = co_await Connect(server.addresses().public_entry);
      boost::beast::flat_buffer buffer;
      // (Named, not made inside the co_await expressions: GCC 12 copies their temporaries bitwise.)
      const std::string first_request = GetRequest("/first", host), next_request = GetRequest("/next", host);
      if (c.before != Before::Nothing) {
        auto first = co_await Exchange(socket, buffer, first_request);
        EXPECT_EQ(first.result_int(), tunnelled ? 200u : 404u);
      }
      co_await Pause(1s);  // past the head limit, and short of the 2 s a held stream is kept
      auto next = co_await Exchange(socket, buffer, next_request);
      EXPECT_EQ(next.result_int(), tunnelled ? 200u : 404u) << "the quiet connection was cut";
      if (tunnelled) {
        EXPECT_EQ(next.body(), "two");
        EXPECT_EQ(heads.size(), 2u);
        if (heads.size() == 2) {
          EXPECT_EQ(heads[1].rfind("GET /next ", 0), 0u) << heads[1];
        }
        tunnel.session->Close();
      }
      socket.close();
    });
  }
}

// A head must be whole within the head limit of its first byte: one that trickles in a byte at a
// time is cut then, unanswered, whether it began at once or after a quiet time. A connection that
// stays quiet past the quiet limit is ended unanswered too.
TEST(PublicEntryHeadLimitsTest, ATrickledHeadOrAConnectionQuietTooLongIsCut) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    HeadLimits limits;
    std::chrono::milliseconds quiet_first;
    bool trickle;
  } cases[] = {
      {"a head trickled at once", {.quiet = 30s, .whole = 500ms}, 0ms, true},
      {"a head trickled after a quiet time", {.quiet = 30s, .whole = 500ms}, 1000ms, true},
      {"no head within the quiet limit", {.quiet = 500ms, .whole = 30s}, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServerUnderTest server(SettingsWithHeadLimits(dir.path(), c.limits));
    RunBounded(server.loop(), [&]() -> net::awaitable<void> {
      // The connection and whatever the service sends back on it until it ends the connection,
      // shared with the reader, which may outlive a test body cut short.
      struct Watched {
        explicit Watched(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::string answer;
        bool ended = false;
      };
      // (Named first, not awaited inside the expressions below: GCC 12 copies a co_await
      // expression's temporaries bitwise, a shared pointer's count with them.)
      auto executor = co_await net::this_coro::executor;
      tcp::socket connected = co_await Connect(server.addresses().public_entry);
      auto watched = std::make_shared<Watched>(std::move(connected));
      tcp::socket& socket = watched->socket;
      net::co_spawn(
          executor,
          [watched]() -> net::awaitable<void> {
            watched->answer = co_await ReadAll(watched->socket);
            watched->ended = true;
          },
          net::detached);
      co_await Pause(c.quiet_first);
      if (c.trickle) {
        const std::string start =
            "GET /slow HTTP/1.1\r\nHost: " + server.PublicHost("nobody") + "\r\nX-Slow: ";
        co_await net::async_write(socket, net::buffer(start), net::as_tuple(net::use_awaitable));
        // 5 s of filler, ten times the head limit, or less once the service has ended the connection.
        for (int i = 0; i < 50 && !watched->ended; ++i) {
          co_await net::async_write(socket, net::buffer(std::string_view("a")),
                                    net::as_tuple(net::use_awaitable));
          co_await Pause(100ms);
        }
        EXPECT_TRUE(watched->ended) << "the connection outlived ten times the head limit";
        co_await net::async_write(socket, net::buffer(std::string_view("\r\n\r\n")),
                                  net::as_tuple(net::use_awaitable));
      }
      while (!watched->ended) co_await Pause(20ms);  // bounded by the test's own limit
      EXPECT_EQ(watched->answer, "") << "the head was answered";
      socket.close();
    });
  }
}

// A public request to the demo project on a connection of its own; its answer (result 0 when none
// came) lands in `answers` under its path.
net::awaitable<void> RequestInto(
    std::string address, std::string host, std::string path,
    std::shared_ptr<std::map<std::string, http::response<http::string_body>>> answers) {
  auto answer = co_await PlainRequest(address, MakeRequest(http::verb::get, path, host));
  (*answers)[path] = std::move(answer);
}

// The tunnel's side of the next request: reads its control message, opens its stream and reads
// the head the service writes on it (empty when the stream fails first).
net::awaitable<std::shared_ptr<mux::MuxStream>> OpenForNextRequest(RawTunnel& tunnel, std::string& head) {
  head.clear();
  co_await ReadControlMessage(*tunnel.control);
  auto [stream, err] = co_await tunnel.session->Open();
  EXPECT_FALSE(err);
  if (err) co_return nullptr;
  head = co_await ReadHead(*stream);
  co_return stream;
}

// Answers on `stream` with `text` and ends it; waits for the service's end too, so that the
// stream no longer counts against the tunnel's stream limit.
net::awaitable<void> AnswerAndEnd(mux::MuxStream& stream, const std::string& text) {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                       "\r\nConnection: close\r\n\r\n" + text;
  co_await stream.Write(net::buffer(answer));
  co_await stream.CloseWrite();
  char sink[256];
  stream.SetReadDeadline(mux::MuxStream::Clock::now() + std::chrono::seconds(10));
  for (;;) {
    auto [n, err] = co_await stream.Read(net::buffer(sink));
    if (err) break;
  }
}

// With the tunnel's streams all taken, the service resets the stream the client opens for the
// next request: that request gets 502, and every later one still gets the stream the client
// opened for it (its own head on it, its own answer back), not its neighbour's.
TEST(TunnelStreamLimitTest, ARefusedStreamCostsOnlyItsOwnRequest) {
  TempDir dir;
  ServerSettings settings = TestSettings(dir.path());
  settings.max_streams = 3;  // the control stream and two requests' streams
  ServerUnderTest server(settings);
  RunBounded(
      server.loop(),
      [&]() -> net::awaitable<void> {
        RawTunnel tunnel = co_await OpenRawTunnel(server.addresses().tunnel, "demo-identifier");
        if (!tunnel.control) co_return;
        auto executor = co_await net::this_coro::executor;
        auto answers = std::make_shared<std::map<std::string, http::response<http::string_body>>>();
        auto request = [&](const std::string& path) {
          net::co_spawn(
              executor,
              RequestInto(server.addresses().public_entry, server.PublicHost("demo"), path, answers),
              net::detached);
        };
        auto answered = [&](const std::string& path) -> net::awaitable<void> {
          while (!answers->contains(path)) {
            net::steady_timer pause(executor, std::chrono::milliseconds(20));
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
          }
        };
        std::string head;
        request("/a");
        auto a = co_await OpenForNextRequest(tunnel, head);
        EXPECT_EQ(head.rfind("GET /a ", 0), 0u) << head;
        request("/b");
        auto b = co_await OpenForNextRequest(tunnel, head);
        EXPECT_EQ(head.rfind("GET /b ", 0), 0u) << head;
        // The limit is reached: the stream for /c is reset.
        request("/c");
        auto c = co_await OpenForNextRequest(tunnel, head);
        EXPECT_EQ(head, "") << "a stream past the limit carried a request";
        if (!a || !b || !c) co_return;
        char byte;
        auto [n, reset] = co_await c->Read(net::buffer(&byte, 1));
        EXPECT_EQ(reset.Text(), "connection reset");
        // Its request is answered 502, with no other stream needed to tell.
        // (Texts passed to a co_await are named: GCC 12 copies a co_await expression's temporaries
        // bitwise.)
        const std::string refused = "/c", text_a = "a", text_b = "b";
        co_await answered(refused);
        EXPECT_EQ((*answers)[refused].result_int(), 502u);
        EXPECT_EQ((*answers)[refused].body(), kNoTunnelBody);
        // /a's answer frees a place; the requests after the refused one get their own streams.
        co_await AnswerAndEnd(*a, text_a);
        for (const std::string path : {"/d", "/e"}) {
          request(path);
          auto next = co_await OpenForNextRequest(tunnel, head);
          EXPECT_EQ(head.rfind("GET " + path + " ", 0), 0u)
              << "the stream for " << path << " carried " << head;
          const std::string text = path.substr(1);
          if (next) co_await AnswerAndEnd(*next, text);
        }
        co_await AnswerAndEnd(*b, text_b);
        for (const std::string path : {"/a", "/b", "/d", "/e"}) {
          co_await answered(path);
          EXPECT_EQ((*answers)[path].result_int(), 200u) << path;
          EXPECT_EQ((*answers)[path].body(), path.substr(1)) << path;
        }
        tunnel.session->Close();
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace pravellix::server::testing
