/*
 * Runs a small HTTP server on one event loop thread, with a coroutine for each connection. Accept
 * hands every new socket to Serve, which reads requests in turn, counts them and picks the kind of
 * answer: a plain one from Answer, a delayed one, a chunked one, or a switch to WebSocket for the
 * rest of the connection. The request counter is atomic because tests read it from their own
 * thread while the loop's thread raises it.
 */
#include "local_service.h"
#include "support/loopback_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace pravellix::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The loop is declared first because the acceptor is built on it and must be destroyed before it.
struct LocalService::Impl {
  net::io_context loop;
  tcp::acceptor acceptor{loop};
};

namespace {

// Makes each awaited operation return its error code as a value, so a broken connection ends a
// coroutine through a plain check and not an exception.
constexpr auto use = net::as_tuple(net::use_awaitable);

http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  for (const char* name :
       {"X-Forwarded-Host", "X-Forwarded-Port", "X-Forwarded-Proto", "X-Forwarded-For", "Host"}) {
    // The full name is kept behind the prefix: X-Forwarded-For comes back as
    // X-Seen-X-Forwarded-For. A header the request lacks reads as empty.
    res.set(std::string("X-Seen-") + name, req[name]);
  }
  std::string target(req.target());
  if (target == "/hello") {
    res.body() = "hello world";
  } else if (target.rfind("/bytes/", 0) == 0) {
    // The prefix "/bytes/" is 7 characters long, so "/bytes/300000" leaves "300000".
    res.body() = PatternBytes(std::stoul(target.substr(7)));
  } else if (target == "/echo") {
    res.body() = req.body();
  } else {
    res.result(http::status::not_found);
    res.body() = "no such page";
  }
  res.prepare_payload();
  return res;
}

net::awaitable<void> WebSocketEcho(beast::tcp_stream stream, http::request<http::string_body> req) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // Serve has already read the upgrade request from the stream, so the handshake is given that
  // request instead of reading one.
  auto [ec] = co_await ws.async_accept(req, use);
  if (ec) co_return;
  for (;;) {
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws.async_read(buffer, use);
    if (rec) co_return;
    // Answers in the kind of the message received, so binary stays binary.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), use);
    if (wec) co_return;
  }
}

net::awaitable<void> Chunked(beast::tcp_stream& stream, unsigned version) {
  http::response<http::empty_body> head{http::status::ok, version};
  head.chunked(true);
  // The empty body type lets the head go out alone; the chunks are then written by hand, 12, 13
  // and 10000 bytes long.
  http::response_serializer<http::empty_body> sr{head};
  auto [hec, hn] = co_await http::async_write_header(stream, sr, use);
  if (hec) co_return;
  const std::vector<std::string> chunks = {"first chunk;", "second chunk;", std::string(10000, 'c')};
  for (const std::string& chunk : chunks) {
    auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(chunk)), use);
    if (ec) co_return;
  }
  co_await net::async_write(stream, http::make_chunk_last(), use);
}

net::awaitable<void> Serve(tcp::socket socket, std::atomic<size_t>& requests) {
  socket.set_option(tcp::no_delay(true));
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request gets a new one. The buffer lives outside the
    // loop because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(512u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use);
    if (ec) co_return;
    ++requests;
    auto req = parser.release();
    if (websocket::is_upgrade(req)) {
      // The stream is moved away here, so this coroutine must not touch it again.
      co_await WebSocketEcho(std::move(stream), std::move(req));
      co_return;
    }
    if (req.target().starts_with("/slow/")) {
      // The answer waits as long as asked, as a slow handler of the developer's service would.
      net::steady_timer delay(stream.get_executor(),
                              std::chrono::milliseconds(std::stoul(std::string(req.target().substr(6)))));
      // Only this connection waits; the others go on, on the same thread.
      co_await delay.async_wait(use);
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.keep_alive(req.keep_alive());
      res.body() = PatternBytes(kSlowAnswerSize);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use);
      if (wec || !res.keep_alive()) co_return;
      continue;
    }
    if (req.target() == "/chunked") {
      co_await Chunked(stream, req.version());
      if (!req.keep_alive()) co_return;
      continue;
    }
    auto res = Answer(req);
    auto [wec, wn] = co_await http::async_write(stream, res, use);
    if (wec || !res.keep_alive()) co_return;
  }
}

net::awaitable<void> Accept(tcp::acceptor& acceptor, std::atomic<size_t>& requests) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use);
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Serve(std::move(socket), requests), net::detached);
  }
}

}  // namespace

// The port is bound before the thread starts, so Address() is valid and connections can queue once
// the constructor returns. Accept is spawned before run(), which would return at once without
// work.
LocalService::LocalService() : impl_(std::make_unique<Impl>()) {
  port_ = ListenOnLoopback(impl_->acceptor);
  net::co_spawn(impl_->loop, Accept(impl_->acceptor, requests_), net::detached);
  thread_ = std::thread([this] { impl_->loop.run(); });
}

LocalService::~LocalService() {
  // Accept never finishes by itself, so the loop has to be stopped before the join. Only then may
  // impl_ be destroyed.
  impl_->loop.stop();
  thread_.join();
}

}  // namespace pravellix::testing
