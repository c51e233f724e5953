// Forwarding proxy cost: the same work sent straight to a small target and through the proxy in
// one run. Prints rates and the proxy/direct ratios (the machine is shared: compare ratios only).
//
// Threads: the target and the proxy each run their own event loop thread; the client runs in a
// third thread with its own io_context, so the proxy's loop does nothing but proxying.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_server.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Awaited operations yield an (error, result) tuple instead of throwing, so a session ends with a
// plain co_return when its peer closes the connection.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
constexpr size_t kPiece = 64 << 10;

// Target: "/large/N" answers N bytes; any other path answers "ok". Request bodies are counted
// and dropped. Connections are kept alive.
net::awaitable<void> TargetSession(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::vector<char> piece(kPiece, 'x');
  for (;;) {
    // A parser handles a single message, so each turn builds a new one. The buffer stays outside
    // the loop because a read may already have taken in the start of the next request.
    http::request_parser<http::buffer_body> parser;
    // Beast caps request bodies at 1 MiB by default, which would fail the 1 GiB upload.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kNoThrow);
    if (ec) co_return;
    while (!parser.is_done()) {
      // The parser writes body bytes here and lowers size to the space left, so both fields are
      // set again before each read. The same piece is later sent as filler; its contents may
      // change because the client only counts bytes.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [rec, rn] = co_await http::async_read(socket, buffer, parser, kNoThrow);
      // need_buffer means that the piece is full while the body goes on, so it leads to another
      // turn and not to an exit.
      if (rec && rec != http::error::need_buffer) co_return;
    }
    std::string target(parser.get().target());
    if (target.rfind("/large/", 0) == 0) {
      unsigned long long size = std::stoull(target.substr(7));
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      auto [hec, hn] = co_await net::async_write(socket, net::buffer(head), kNoThrow);
      if (hec) co_return;
      // For 150000 bytes the steps are 65536, 65536 and 18928; for 0 bytes the head is the whole
      // answer.
      for (unsigned long long sent = 0; sent < size;) {
        size_t step = static_cast<size_t>(std::min<unsigned long long>(piece.size(), size - sent));
        auto [wec, wn] = co_await net::async_write(socket, net::buffer(piece.data(), step), kNoThrow);
        if (wec) co_return;
        sent += step;
      }
    } else {
      static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      auto [wec, wn] = co_await net::async_write(socket, net::buffer(ok), kNoThrow);
      if (wec) co_return;
    }
  }
}

// The acceptor is held by reference, so it must outlive this coroutine. Sessions run on the
// acceptor's executor, here a loop run by one thread.
net::awaitable<void> TargetAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), TargetSession(std::move(socket)), net::detached);
  }
}

// Blocking client on its own io_context: one keep-alive connection.
class Client {
 public:
  Client(std::uint16_t port, std::string forwarding) : socket_(io_), forwarding_(std::move(forwarding)) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }

  // One request; returns the number of body bytes received.
  unsigned long long Request(const std::string& method, const std::string& path, unsigned long long upload) {
    // The forwarding text is pasted in between two header lines, so it must be empty or end in
    // CRLF. The identity encoding asks for an uncompressed body, so that the bytes counted are the
    // bytes the target produced.
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: bench\r\nAccept-Encoding: identity\r\n" +
                       forwarding_ + "Content-Length: " + std::to_string(upload) + "\r\n\r\n";
    // Head and body are written in full before any of the answer is read, which suits a target
    // that answers only after consuming the body.
    net::write(socket_, net::buffer(head));
    for (unsigned long long sent = 0; sent < upload;) {
      size_t step = static_cast<size_t>(std::min<unsigned long long>(piece_.size(), upload - sent));
      net::write(socket_, net::buffer(piece_.data(), step));
      sent += step;
    }
    http::response_parser<http::buffer_body> parser;
    // The default limit for responses is 8 MiB, far below the bulk download.
    parser.body_limit(boost::none);
    http::read_header(socket_, buffer_, parser);
    unsigned long long received = 0;
    while (!parser.is_done()) {
      parser.get().body().data = piece_.data();
      parser.get().body().size = piece_.size();
      boost::system::error_code ec;
      http::read(socket_, buffer_, parser, ec);
      if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
      // size now holds the unused space: with 46608 of 65536 left, this read brought 18928 bytes.
      received += piece_.size() - parser.get().body().size;
    }
    return received;
  }

 private:
  net::io_context io_;
  // Must be declared after io_, since members are built in declaration order and the socket needs
  // its context.
  tcp::socket socket_;
  std::string forwarding_;
  // Kept across requests, because a read may take in more than the current parser consumes.
  beast::flat_buffer buffer_;
  std::vector<char> piece_ = std::vector<char>(kPiece, 'u');
};

struct Figures {
  double requests_per_second = 0;
  double download_mib_per_second = 0;
  double upload_mib_per_second = 0;
};

Figures Measure(std::uint16_t port, const std::string& forwarding, int requests, unsigned long long bulk) {
  Figures figures;
  // The thread writes figures by reference; the join before the return makes those writes visible
  // to the caller and keeps the captured locals alive long enough.
  std::thread client_thread([&] {
    Client client(port, forwarding);
    for (int i = 0; i < 200; ++i) client.Request("GET", "/small", 0);  // warm-up
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) client.Request("GET", "/small", 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.requests_per_second = requests / seconds;

    start = Clock::now();
    unsigned long long got = client.Request("GET", "/large/" + std::to_string(bulk), 0);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.download_mib_per_second = (got / 1048576.0) / seconds;

    start = Clock::now();
    // The target answers only after the whole body is consumed, so the clock covers delivery and
    // not just filling the socket buffers.
    client.Request("POST", "/upload", bulk);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.upload_mib_per_second = (bulk / 1048576.0) / seconds;
  });
  client_thread.join();
  return figures;
}

}  // namespace

int main() {
  constexpr int kRequests = 5000;
  constexpr unsigned long long kBulk = 1ull << 30;

  net::io_context target_loop;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so
  // connections queue even before the loop runs.
  tcp::acceptor acceptor(target_loop, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::uint16_t target_port = acceptor.local_endpoint().port();
  net::co_spawn(target_loop, TargetAccept(acceptor), net::detached);
  std::thread target_thread([&] { target_loop.run(); });

  net::io_context proxy_loop;
  // Keeps run() from returning whenever the proxy has nothing pending.
  auto work = net::make_work_guard(proxy_loop);
  auto [address, err] =
      pravellix::proxy::GenerateProxyServer(proxy_loop.get_executor(), [](std::string_view) {});
  if (err) {
    std::fprintf(stderr, "proxy: %s\n", err.Text().c_str());
    return 1;
  }
  std::uint16_t proxy_port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  std::thread proxy_thread([&] { proxy_loop.run(); });

  std::string forwarding =
      "X-Forwarded-Host: 127.0.0.1:" + std::to_string(target_port) + "\r\nX-Forwarded-Proto: http\r\n";
  // The two measurements run one after the other, so they don't compete for the processor or the
  // target.
  Figures direct = Measure(target_port, "", kRequests, kBulk);
  Figures proxied = Measure(proxy_port, forwarding, kRequests, kBulk);

  std::printf("proxy_bench: %d sequential keep-alive requests, %llu MiB each way\n", kRequests, kBulk >> 20);
  std::printf("  requests/s   direct %10.0f  proxied %10.0f  ratio %.3f\n", direct.requests_per_second,
              proxied.requests_per_second, proxied.requests_per_second / direct.requests_per_second);
  std::printf("  download MiB/s direct %8.0f  proxied %10.0f  ratio %.3f\n", direct.download_mib_per_second,
              proxied.download_mib_per_second,
              proxied.download_mib_per_second / direct.download_mib_per_second);
  std::printf("  upload MiB/s direct %10.0f  proxied %10.0f  ratio %.3f\n", direct.upload_mib_per_second,
              proxied.upload_mib_per_second, proxied.upload_mib_per_second / direct.upload_mib_per_second);

  work.reset();
  // The accept loop has no end of its own, so both loops must be stopped before the joins, which
  // would otherwise block.
  proxy_loop.stop();
  target_loop.stop();
  proxy_thread.join();
  target_thread.join();
  return 0;
}
