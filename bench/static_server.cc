// A small, fast local web service for the end-to-end benchmark (bench/e2e_bench.sh) and the soak run
// (scripts/soak.sh): HTTP/1.1 with keep-alive on one event loop, so that the service itself never
// limits what is measured through the tunnel. It serves fixed answers only and never touches the
// file system.
//
//   GET /          a small page
//   GET /big/N     N bytes of filler (at most 64 GiB), streamed in large pieces
//   GET /slow/S    a small page after S seconds (at most 3600): holds requests open on purpose
//   POST /echo     the request's body as the answer's, once all of it has arrived (uploads; the
//                  body needs a Content-Length of at most 64 MiB)
//   anything else  404; other methods 405; a request body anywhere but /echo 400 (no answer at all
//                  past 64 MiB), and the connection ends
//
// Usage: static_server [HOST:PORT]   (default 127.0.0.1:0). Prints "listening on HOST:PORT" once
// the socket is bound; stops on SIGINT or SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/output.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr size_t kPiece = 256 << 10;
constexpr uint64_t kMaxBigBytes = uint64_t{64} << 30;
constexpr uint64_t kMaxSlowSeconds = 3600;
constexpr uint64_t kMaxEchoBytes = uint64_t{64} << 20;

const std::string kPage =
    "<!doctype html><html><head><title>Local page</title></head>"
    "<body><h1>Hello from the local service</h1></body></html>\n";

std::string ResponseHead(int status, std::string_view reason, uint64_t length, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  head += "Content-Type: text/html\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// Parses the whole of `text` as a decimal number no larger than `limit`.
std::optional<uint64_t> ParseBounded(std::string_view text, uint64_t limit) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > limit) {
    return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> NumberAfter(std::string_view target, std::string_view prefix, uint64_t limit) {
  if (target.substr(0, prefix.size()) != prefix) return std::nullopt;
  return ParseBounded(target.substr(prefix.size()), limit);
}

// The filler of /big: one shared, read-only piece written again and again.
const std::vector<char>& Filler() {
  static const std::vector<char> piece(kPiece, 'x');
  return piece;
}

net::awaitable<bool> WriteText(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes), kNoThrow);
  co_return !ec;
}

net::awaitable<bool> WriteBig(tcp::socket& socket, uint64_t size, bool keep_alive) {
  if (!co_await WriteText(socket, ResponseHead(200, "OK", size, keep_alive))) co_return false;
  const auto& piece = Filler();
  for (uint64_t sent = 0; sent < size;) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - sent));
    auto [ec, n] = co_await net::async_write(socket, net::buffer(piece.data(), step), kNoThrow);
    if (ec) co_return false;
    sent += step;
  }
  co_return true;
}

// Reads a request body of `length` bytes, then sends it back as the answer's body. The start of the
// body may already sit in `buffer`, read along with the head. The whole body is read first, as an
// ordinary client (and a relaying proxy) only reads the answer once its request is sent.
//
// The body is neither zeroed nor copied into the answer: at 64 MiB either took a few hundred
// milliseconds on a loaded machine, which a benchmark across a fast link would count as transfer.
net::awaitable<bool> Echo(tcp::socket& socket, beast::flat_buffer& buffer, uint64_t length, bool keep_alive) {
  const size_t size = static_cast<size_t>(length);
  std::unique_ptr<char[]> body(new char[size]);  // every byte of it is read below
  const size_t ahead = std::min(buffer.size(), size);
  net::buffer_copy(net::buffer(body.get(), ahead), buffer.data());
  buffer.consume(ahead);
  if (ahead < size) {
    auto [ec, n] = co_await net::async_read(socket, net::buffer(body.get() + ahead, size - ahead), kNoThrow);
    if (ec) co_return false;
  }
  const std::string head = ResponseHead(200, "OK", length, keep_alive);
  const std::array<net::const_buffer, 2> answer{net::buffer(head), net::buffer(body.get(), size)};
  auto [ec, n] = co_await net::async_write(socket, answer, kNoThrow);
  if (ec) co_return false;
  co_return keep_alive;
}

bool IsEcho(const http::request<http::empty_body>& request) {
  return request.method() == http::verb::post && request.target() == "/echo";
}

// Answers one request; returns false when the connection must end.
net::awaitable<bool> Answer(tcp::socket& socket, const http::request<http::empty_body>& request) {
  bool keep_alive = request.keep_alive();
  std::string_view target(request.target().data(), request.target().size());
  if (IsEcho(request)) {  // with an empty body
    co_return co_await WriteText(socket, ResponseHead(200, "OK", 0, keep_alive)) && keep_alive;
  }
  if (request.method() != http::verb::get) {
    co_await WriteText(socket, ResponseHead(405, "Method Not Allowed", 0, false));
    co_return false;
  }
  bool ok = false;
  if (target == "/") {
    ok = co_await WriteText(socket, ResponseHead(200, "OK", kPage.size(), keep_alive) + kPage);
  } else if (auto size = NumberAfter(target, "/big/", kMaxBigBytes)) {
    ok = co_await WriteBig(socket, *size, keep_alive);
  } else if (auto seconds = NumberAfter(target, "/slow/", kMaxSlowSeconds)) {
    net::steady_timer timer(socket.get_executor(), std::chrono::seconds(*seconds));
    co_await timer.async_wait(kNoThrow);
    ok = co_await WriteText(socket, ResponseHead(200, "OK", kPage.size(), keep_alive) + kPage);
  } else {
    ok = co_await WriteText(socket, ResponseHead(404, "Not Found", 0, keep_alive));
  }
  co_return ok&& keep_alive;
}

net::awaitable<void> Serve(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer(16 << 10);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 << 10);
    parser.body_limit(kMaxEchoBytes);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kNoThrow);
    if (ec) break;
    if (!parser.is_done() && IsEcho(parser.get()) && !parser.chunked() && parser.content_length() &&
        *parser.content_length() <= kMaxEchoBytes) {
      if (!co_await Echo(socket, buffer, *parser.content_length(), parser.get().keep_alive())) break;
      continue;
    }
    // Only /echo reads request bodies; rather than read one elsewhere, refuse it and close.
    if (!parser.is_done()) {
      co_await WriteText(socket, ResponseHead(400, "Bad Request", 0, false));
      break;
    }
    if (!co_await Answer(socket, parser.get())) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == net::error::operation_aborted) co_return;
    // Running out of descriptors under load is temporary: wait briefly instead of spinning.
    if (ec) {
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    net::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), net::detached);
  }
}

std::optional<tcp::endpoint> ParseEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = ParseBounded(text.substr(colon + 1), 65535);
  boost::system::error_code ec;
  auto address = net::ip::make_address(std::string(text.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(*port));
}

}  // namespace

int main(int argc, char** argv) {
  auto endpoint = ParseEndpoint(argc > 1 ? argv[1] : "127.0.0.1:0");
  if (!endpoint) {
    pravellix::WriteAll(2, "usage: static_server [HOST:PORT]\n");
    return 2;
  }
  net::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(4096, ec);
  if (ec) {
    pravellix::WriteAll(2, "static_server: cannot listen: " + ec.message() + "\n");
    return 1;
  }
  auto bound = acceptor.local_endpoint(ec);
  pravellix::PrintLine("listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()));

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  net::co_spawn(io, AcceptLoop(acceptor), net::detached);
  io.run();
  return 0;
}
