// Bodies and connections that outlive a simple request: large bodies streaming both ways at once
// with bounded memory, trailers, HTTP/1.0 clients and a WebSocket session through the proxy.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <array>
#include <cstring>
#include <future>

#include "proxy_harness.h"

namespace pravellix::proxy::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Each line ends in CRLF but no blank line follows, so callers can add further headers and must
// end the head themselves.
std::string ForwardingLines(const std::string& host_port) {
  return "Host: public.example\r\nX-Forwarded-Host: " + host_port + "\r\nX-Forwarded-Proto: http\r\n";
}

// The byte at `offset` of the test stream: varies with position so that reordering shows.
char PatternByte(uint64_t offset) {
  // The product is computed in 64 bits and the cast keeps the low eight bits after the shift:
  // offsets 0, 1 and 2 give 0x00, 0xBB and 0x77. Sender and receiver can thus each compute any
  // byte from its offset alone, without keeping the stream.
  return static_cast<char>((offset * 2654435761u) >> 13);
}

// Echo target: answers at once with a chunked body and writes back every piece of the request
// body as it arrives, so both directions stream at the same time.
void EchoScript(tcp::socket& connection) {
  beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  // Beast limits request bodies to 1 MiB by default, far below what the large-body test sends.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(connection, buffer, parser, ec);
  if (ec || !WriteRaw(connection, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  std::vector<char> piece(64 << 10);
  while (!parser.is_done()) {
    // The parser writes into this window and moves data and size along as it does, so both must be
    // set afresh in each round.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read(connection, buffer, parser, ec);
    // need_buffer only says that the window is full while the body goes on; treating it as a
    // failure would end the echo after the first piece.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return;
    // `size` now holds the unused room: with 16384 of 65536 bytes left, 49152 arrived, and the
    // chunk's size line becomes "c000".
    size_t got = piece.size() - parser.get().body().size;
    // A chunk of size zero marks the end of a chunked body, so writing an empty piece would cut
    // the answer short.
    if (got == 0) continue;
    // No allocation per piece: under the sanitizer freed blocks stay resident for a while and
    // would blur the memory measurement.
    char size_line[32];
    int size_length = std::snprintf(size_line, sizeof size_line, "%zx\r\n", got);
    std::array<net::const_buffer, 3> chunk = {net::buffer(size_line, static_cast<size_t>(size_length)),
                                              net::buffer(piece.data(), got), net::buffer("\r\n", 2)};
    net::write(connection, chunk, ec);
    if (ec) return;
  }
  // Sent only once the whole request body was parsed. The early returns leave it out, so a broken
  // transfer reaches the reader as an incomplete body, not a short valid one.
  WriteRaw(connection, "0\r\n\r\n");
}

TEST(ProxyStreaming, LargeBodiesPassBothWaysAtOnceWithBoundedMemory) {
  // Declared first and so destroyed last: the limit also covers the shutdown of the target and the
  // harness, where a stuck thread would hang in a join.
  Watchdog watchdog(std::chrono::seconds(170));
  // Four times the growth allowed at the end, so a proxy that collected even one direction in
  // memory would fail. It is also a whole number of 64 KiB pieces, 4096 of them, so the writer's
  // loop sends exactly the announced Content-Length.
  constexpr uint64_t kTotal = 256ull << 20;
  ProxyHarness harness;
  std::uint16_t port = harness.StartProxy();
  ScriptedTarget target(EchoScript);
  // Taken after the proxy and target are up, so their start is not counted. The mark never falls,
  // so a short peak during the transfer still shows in the later reading. Client and target share
  // this process, and their own buffers count too.
  long rss_before = PeakRssKib();

  net::io_context io;
  tcp::socket socket = ConnectWithLimits(io, port, std::chrono::seconds(60));
  // Writing needs its own thread: the target echoes while it reads, so a client that sent
  // everything before reading would fill the buffers along the way and both sides would block.
  std::thread writer([&] {
    std::string head = "POST /echo HTTP/1.1\r\n" + ForwardingLines(target.HostPort()) +
                       "Accept-Encoding: identity\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
    if (!WriteRaw(socket, head)) return;
    std::vector<char> piece(64 << 10);
    for (uint64_t sent = 0; sent < kTotal; sent += piece.size()) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = PatternByte(sent + i);
      boost::system::error_code ec;
      net::write(socket, net::buffer(piece), ec);
      if (ec) return;
    }
  });
  // A reader that starts late: the proxy must hold back the target instead of buffering for it.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(socket, buffer, parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().result_int(), 200u);
  std::vector<char> piece(64 << 10);
  uint64_t received = 0;
  uint64_t mismatches = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    size_t got = piece.size() - parser.get().body().size;
    // `received` is the stream offset of piece[0], so it may be advanced only after the
    // comparison. A lost or doubled byte shifts what follows it and shows up as many mismatches.
    for (size_t i = 0; i < got; ++i) mismatches += piece[i] != PatternByte(received + i);
    received += got;
  }
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(mismatches, 0u);
  // KiB to whole MiB, rounded down: growth of 65535 KiB counts as 63 and passes, 65536 KiB counts
  // as 64 and fails.
  long growth_mib = (PeakRssKib() - rss_before) / 1024;
  std::printf("peak RSS growth while %llu MiB went each way: %ld MiB\n",
              static_cast<unsigned long long>(kTotal >> 20), growth_mib);
  EXPECT_LT(growth_mib, 64) << "bodies must stream, not collect in memory";
}

TEST(ProxyStreaming, TrailersTravelBothWays) {
  Watchdog watchdog(std::chrono::seconds(60));
  ProxyHarness harness;
  std::uint16_t port = harness.StartProxy();
  // Declared before the target so that it outlives the script's thread. A promise can be set only
  // once, so the script allows for a single connection.
  std::promise<std::pair<std::string, std::string>> seen;  // body, request trailer
  ScriptedTarget target([&](tcp::socket& connection) {
    auto request = ReadRequest(connection);
    // The trailer is looked up like a header because the parser adds trailer fields to the
    // message's fields after the body.
    seen.set_value({request.body(), std::string(request["X-Req-Sum"])});
    WriteRaw(connection,
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
             "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n");
  });

  net::io_context io;
  tcp::socket socket = ConnectWithLimits(io, port);
  // The body is one chunk, "abc", followed by the zero chunk; the trailer field sits between that
  // and the final blank line.
  ASSERT_TRUE(WriteRaw(socket, "POST /t HTTP/1.1\r\n" + ForwardingLines(target.HostPort()) +
                                   "Accept-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"
                                   "Trailer: X-Req-Sum\r\n\r\n3\r\nabc\r\n0\r\nX-Req-Sum: 42\r\n\r\n"));
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  boost::system::error_code ec;
  http::read(socket, buffer, answer, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer.body(), "hello");
  EXPECT_EQ(answer["Trailer"], "X-Checksum");
  EXPECT_EQ(answer["X-Checksum"], "abc");
  auto future = seen.get_future();
  // get() alone would block without limit if the script had never run; the bounded wait turns that
  // into a test failure.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [body, trailer] = future.get();
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(trailer, "42");
}

// HTTP/1.0 has no chunked coding, so the proxy has to decode the target's chunks and mark the end
// of the body by closing. That close is also what lets RawExchange return.
TEST(ProxyStreaming, Http10ClientGetsAnAnswerEndedByClose) {
  Watchdog watchdog(std::chrono::seconds(60));
  ProxyHarness harness;
  std::uint16_t port = harness.StartProxy();
  ScriptedTarget target([](tcp::socket& connection) {
    ReadRequest(connection);
    WriteRaw(connection, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  });
  std::string raw = RawExchange(port, "GET /old HTTP/1.0\r\n" + ForwardingLines(target.HostPort()) +
                                          "Accept-Encoding: identity\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_EQ(raw.find("chunked"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  // The nine bytes are the blank line (4) and "hello" (5): the body follows the head directly,
  // with no chunk size before it and no end chunk after it.
  EXPECT_EQ(raw.substr(raw.size() - 9), "\r\n\r\nhello") << raw;
}

TEST(ProxyStreaming, KeepAliveServesRequestsInTurnWithFreshTargetConnections) {
  Watchdog watchdog(std::chrono::seconds(60));
  ProxyHarness harness;
  std::uint16_t port = harness.StartProxy();
  // Atomic because every connection runs the script on its own thread.
  std::atomic<int> connections{0};
  ScriptedTarget target([&](tcp::socket& connection) {
    int number = ++connections;
    // The target offers keep-alive; the proxy must still use a new connection per request.
    for (;;) {
      auto request = ReadRequest(connection);
      // An empty method is how ReadRequest reports a closed or failed connection.
      if (request.method_string().empty()) return;
      // The answer tells which connection served which request: the first connection answers
      // "/one" with "1:/one:abc".
      std::string body = std::to_string(number) + ":" + std::string(request.target()) + ":" + request.body();
      if (!WriteRaw(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body)) {
        return;
      }
    }
  });
  net::io_context io;
  tcp::socket socket = ConnectWithLimits(io, port);
  // Two requests written back to back (pipelined); answers must come in order.
  std::string two;
  for (const char* path : {"/one", "/two"}) {
    two += std::string("POST ") + path + " HTTP/1.1\r\n" + ForwardingLines(target.HostPort()) +
           "Content-Length: 3\r\n\r\nabc";
  }
  ASSERT_TRUE(WriteRaw(socket, two));
  // Shared by both reads: bytes of the second answer that arrive with the first stay here, and a
  // new buffer per read would lose them.
  beast::flat_buffer buffer;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    http::response<http::string_body> answer;
    boost::system::error_code ec;
    http::read(socket, buffer, answer, ec);
    ASSERT_FALSE(ec) << ec.message();
    bodies.push_back(answer.body());
  }
  // Drops the connection number, a single digit here, since only the order of the answers matters
  // in these two checks. If the proxy reused a connection, both numbers would be equal and the
  // last check would fail.
  EXPECT_EQ(bodies[0].substr(1), ":/one:abc");
  EXPECT_EQ(bodies[1].substr(1), ":/two:abc");
  EXPECT_NE(bodies[0][0], bodies[1][0]) << "each request gets its own target connection";
}

TEST(ProxyStreaming, WebSocketSessionPassesThrough) {
  Watchdog watchdog(std::chrono::seconds(60));
  ProxyHarness harness;
  std::uint16_t port = harness.StartProxy();
  ScriptedTarget target([](tcp::socket& connection) {
    // Holds a reference, so the socket still belongs to the ScriptedTarget worker, which shuts it
    // down after the script returns.
    websocket::stream<tcp::socket&> ws(connection);
    boost::system::error_code ec;
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      // Answers with the type of the message received; binary data sent back as text would fail
      // the UTF-8 check on the client.
      ws.binary(ws.got_binary());
      ws.write(buffer.data(), ec);
      if (ec) return;
      // read() appends to the buffer, so without this the next echo would begin with the previous
      // message.
      buffer.consume(buffer.size());
    }
  });

  net::io_context io;
  websocket::stream<tcp::socket> ws(ConnectWithLimits(io, port));
  // Adds the forwarding headers to the upgrade request, so it has to be set before handshake()
  // builds and sends that request.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set("X-Forwarded-Host", target.HostPort());
    request.set("X-Forwarded-Proto", "http");
  }));
  boost::system::error_code ec;
  ws.handshake("public.example", "/ws", ec);
  ASSERT_FALSE(ec) << ec.message();

  std::string large(300 << 10, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = PatternByte(i);
  for (const std::string& message : {std::string("hello"), large}) {
    // "hello" has five bytes and goes as text. The large message must go as binary: its second
    // byte is 0xBB, which is not valid UTF-8 at that place.
    ws.binary(message.size() > 5);
    ws.write(net::buffer(message), ec);
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), message);
  }
  // close() sends a close frame and waits for the peer's, so success shows that the closing
  // handshake passes through the proxy both ways.
  ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace pravellix::proxy::testing
