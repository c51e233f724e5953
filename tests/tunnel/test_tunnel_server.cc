/*
 * Provides two loopback TCP servers for tests: one that hands each accepted connection to a
 * scenario coroutine, and one that answers HTTP requests itself. A scenario drives its connection
 * in a fixed order: read the request, send the 200 response, start the mux session over the same
 * socket, accept the control stream, then exchange the greeting. Both servers accept in a detached
 * coroutine until closing the acceptor makes the pending accept fail. Free functions read and
 * write mux streams and build the expected answers.
 */
#include "test_tunnel_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "common/as_tuple.h"

namespace pravellix::testing {

namespace http = boost::beast::http;

// Loops because one read may return fewer bytes than asked for. A stream that ends early gives an
// error together with the bytes received so far, so end of stream counts as failure here, unlike
// in ReadToEnd.
net::awaitable<std::pair<std::string, Error>> ReadFull(mux::MuxStream& stream, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto [k, error] = co_await stream.Read(net::buffer(out.data() + got, n - got));
    got += k;
    if (error) {
      out.resize(got);
      co_return std::pair{out, error};
    }
  }
  co_return std::pair{out, Error{}};
}

// End of stream is the success case. The limit is tested only before each read, so the result can
// exceed it by up to 16383 bytes, and a stream of exactly `limit` bytes reports "limit reached"
// because its end is never read.
net::awaitable<std::pair<std::string, Error>> ReadToEnd(mux::MuxStream& stream, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto [k, error] = co_await stream.Read(net::buffer(buf));
    // Append before looking at the error, so bytes delivered along with it are kept.
    out.append(buf, k);
    if (error == EofError()) co_return std::pair{out, Error{}};
    if (error) co_return std::pair{out, error};
  }
  co_return std::pair{out, Error("limit reached")};
}

net::awaitable<Error> WriteAllTo(mux::MuxStream& stream, std::string_view bytes) {
  auto [n, error] = co_await stream.Write(net::buffer(bytes));
  co_return error;
}

ServerConnection::ServerConnection(net::ip::tcp::socket socket, int index)
    : socket_(std::move(socket)), index_(index) {}

net::awaitable<Error> ServerConnection::ReadRequest() {
  // Caps the request head at 64 KiB; without a blank line by then, the read fails.
  net::streambuf buffer(64 * 1024);
  auto [ec, n] = co_await net::async_read_until(socket_, buffer, "\r\n\r\n", kAsTuple);
  if (ec) co_return Error(ec.message());
  std::string all(net::buffers_begin(buffer.data()), net::buffers_end(buffer.data()));
  // The read may run past the blank line, and n counts only up to and including it. With 52 bytes
  // buffered and n = 40, request_ gets 40 bytes and leftover_ the other 12.
  request_ = all.substr(0, n);
  leftover_ = all.substr(n);
  co_return Error{};
}

net::awaitable<Error> ServerConnection::WriteRaw(std::string_view bytes) {
  auto [ec, n] = co_await net::async_write(socket_, net::buffer(bytes), kAsTuple);
  if (ec) co_return Error(ec.message());
  co_return Error{};
}

// Gives the socket away, so WriteRaw must not be used afterwards. The leftover bytes go in too,
// since they have already been taken off the socket and the session could not read them again.
Error ServerConnection::StartSession() {
  mux::MuxConfig config;
  auto [session, error] = mux::MuxSession::Create(std::move(socket_), &config, mux::Role::Server, leftover_);
  session_ = session;
  return error;
}

// Run ReadRequest first, so that leftover_ is filled. The 200 response has to go out before the
// session takes over the socket.
net::awaitable<Error> ServerConnection::AcceptTunnel() {
  if (Error e = co_await WriteRaw("HTTP/1.1 200 Connected to Tunnel\r\n\r\n")) co_return e;
  if (Error e = StartSession()) co_return e;
  auto [stream, error] = co_await session_->Accept();
  control_ = stream;
  co_return error;
}

// Needs control_ from AcceptTunnel. Reads exactly 16 bytes, the length of the expected greeting,
// so anything the peer sends after it stays in the stream.
net::awaitable<Error> ServerConnection::Greet(std::string_view reply) {
  auto [greeting, error] = co_await ReadFull(*control_, 16);
  if (error) co_return error;
  if (greeting != "controlHandshake") co_return Error("unexpected greeting: " + greeting);
  co_return co_await WriteAllTo(*control_, reply);
}

net::awaitable<Error> ServerConnection::Handshake() {
  if (Error e = co_await AcceptTunnel()) co_return e;
  co_return co_await Greet();
}

net::awaitable<Error> ServerConnection::SendControl(std::string_view json) {
  co_return co_await WriteAllTo(*control_, json);
}

net::awaitable<std::pair<std::shared_ptr<mux::MuxStream>, Error>> ServerConnection::AcceptStream() {
  co_return co_await session_->Accept();
}

namespace {

// Port 0 lets the system pick a free port. The acceptor is already listening on return, so the
// constructors can read the real port from it and clients can connect before the accept loop first
// runs.
net::ip::tcp::acceptor ListenLoopback(net::any_io_executor executor) {
  net::ip::tcp::acceptor acceptor(executor);
  net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

}  // namespace

TestTunnelServer::TestTunnelServer(net::any_io_executor executor, Scenario scenario)
    : acceptor_(ListenLoopback(executor)),
      port_(acceptor_.local_endpoint().port()),
      connections_(std::make_shared<int>(0)) {
  // The coroutine holds its own reference to the counter but reaches the acceptor through `this`.
  net::co_spawn(
      executor,
      [this, executor, scenario = std::move(scenario), count = connections_]() -> net::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
          if (ec) co_return;
          socket.set_option(net::ip::tcp::no_delay(true), ec);
          // Connections are numbered from 0 in order of acceptance, which lets a scenario treat a
          // reconnect differently from the first connection.
          auto connection = std::make_shared<ServerConnection>(std::move(socket), (*count)++);
          // Spawned separately so that a long scenario does not hold up the next accept.
          net::co_spawn(executor, scenario(connection), net::detached);
        }
      },
      net::detached);
}

TestTunnelServer::~TestTunnelServer() {
  Stop();
}

void TestTunnelServer::Stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::string TestTunnelServer::Address() const {
  return fmt::format("127.0.0.1:{}", port_);
}

std::string EchoAnswer(std::string_view raw) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", raw.size(), raw);
}

// Splits the bytes into chunks of at most 1000, with sizes in hex: 2500 bytes become chunks of
// 3e8, 3e8 and 1f4, then the closing zero chunk. Empty input yields just the closing chunk.
std::string ChunkedEchoAnswer(std::string_view raw) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < raw.size(); at += 1000) {
    auto piece = raw.substr(at, 1000);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  out += "0\r\n\r\n";
  return out;
}

std::string DownloadAnswerHead(size_t n) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", n);
}

// The letters a to w repeat every 23 bytes, counted from `offset`, so any slice of a download can
// be checked by its position alone: offset 22 with n = 3 gives "wab".
std::string PatternBytes(size_t offset, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (offset + i) % 23);
  return out;
}

namespace {

net::awaitable<void> ServeEcho(net::ip::tcp::socket socket) {
  // Lives across requests, so bytes of a following request that arrived early are kept for the
  // next round.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Lets one put call go on from the header into the body.
    parser.eager(true);
    // Lifts the parser's default body size limit, so large uploads are accepted.
    parser.body_limit(boost::none);
    std::string raw;
    while (!parser.is_done()) {
      boost::system::error_code ec;
      size_t used = buffer.size() ? parser.put(buffer.data(), ec) : 0;
      // Running short of input is normal here and leads to another read; other parse errors end
      // the connection.
      if (ec == http::error::need_more) ec = {};
      if (ec) co_return;
      const auto* data = static_cast<const char*>(buffer.data().data());
      // Copy before consume, which drops these bytes from the buffer. Only what the parser used is
      // recorded, so raw holds exactly one request, header included.
      raw.append(data, used);
      buffer.consume(used);
      if (parser.is_done()) break;
      // An incomplete header is parsed again from its start once more bytes are there.
      if (used == 0 || buffer.size() == 0) {
        auto [read_ec, n] = co_await socket.async_read_some(buffer.prepare(256 * 1024), kAsTuple);
        buffer.commit(n);
        if (read_ec) co_return;
      }
    }
    const std::string target(parser.get().target());
    if (target.rfind("/download/", 0) == 0) {
      const size_t total = std::stoull(target.substr(10));
      auto [ec, n] = co_await net::async_write(socket, net::buffer(DownloadAnswerHead(total)), kAsTuple);
      if (ec) co_return;
      // Each full block ends on a period boundary, so resending it from its start continues the
      // pattern. A total of 400000 goes out as 376832 and then 23168 bytes, equal to
      // PatternBytes(0, 400000).
      const std::string block = PatternBytes(0, 23 * 16384);  // whole periods of the pattern
      for (size_t sent = 0; sent < total;) {
        size_t k = std::min(block.size(), total - sent);
        auto [wec, wn] = co_await net::async_write(socket, net::buffer(block.data(), k), kAsTuple);
        if (wec) co_return;
        sent += k;
      }
      continue;
    }
    if (target.rfind("/upload", 0) == 0) {
      // The answer's body is the received body size in decimal, not the upload itself.
      auto answer = EchoAnswer(fmt::format("{}", parser.get().body().size()));
      auto [ec, n] = co_await net::async_write(socket, net::buffer(answer), kAsTuple);
      if (ec) co_return;
      continue;
    }
    const std::string answer = target.rfind("/chunked", 0) == 0 ? ChunkedEchoAnswer(raw) : EchoAnswer(raw);
    auto [ec, n] = co_await net::async_write(socket, net::buffer(answer), kAsTuple);
    if (ec) co_return;
  }
}

}  // namespace

EchoHttpService::EchoHttpService(net::any_io_executor executor)
    : acceptor_(ListenLoopback(executor)),
      port_(acceptor_.local_endpoint().port()),
      connections_(std::make_shared<int>(0)) {
  net::co_spawn(
      executor,
      [this, executor, count = connections_]() -> net::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
          if (ec) co_return;
          socket.set_option(net::ip::tcp::no_delay(true), ec);
          ++*count;
          net::co_spawn(executor, ServeEcho(std::move(socket)), net::detached);
        }
      },
      net::detached);
}

EchoHttpService::~EchoHttpService() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::string EchoHttpService::Address() const {
  return fmt::format("127.0.0.1:{}", port_);
}

}  // namespace pravellix::testing
