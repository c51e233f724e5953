// The whole relay path of the tunnel client in one run: a client connected to the test tunnel
// server, a local HTTP service, and requests written on streams by the server side. Each figure
// is set against the same transfer over a direct loopback TCP connection to the local service,
// measured in the same run.
//
// Usage: tunnel_bench [transfer bytes, default 1 GiB] [small pairs, default 3000]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <thread>

#include "common/output.h"
#include "common/tunnel_protocol.h"
#include "test_tunnel_server.h"
#include "tunnel/client.h"

namespace net = boost::asio;
using namespace std::chrono_literals;
using pravellix::Error;
namespace tunnel_protocol = pravellix::tunnel_protocol;
using pravellix::testing::ServerConnection;
using pravellix::testing::TestTunnelServer;
using Clock = std::chrono::steady_clock;

namespace {

// Asio operations give (error, count) tuples with this token. The mux stream calls below return
// the reverse order, (count, error), so the bindings differ between the two branches of Pipe.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kBlock = 256 * 1024;
constexpr std::string_view kEmptyAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kSmallAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A minimal keep-alive HTTP service: "/download/N" answers N bytes, a request with a body gets
// an empty answer once the body is consumed, anything else the small answer.
net::awaitable<void> ServeLocal(net::ip::tcp::socket socket) {
  // The buffer may hold at most 64 KiB, so a request head that doesn't fit ends the connection
  // with an error.
  net::streambuf buffer(64 * 1024);
  const std::string block(kBlock, 'x');
  for (;;) {
    auto [ec, head_size] = co_await net::async_read_until(socket, buffer, "\r\n\r\n", kAsTuple);
    if (ec) co_return;
    // The read may go past the blank line. head_size counts only up to and including it, and the
    // rest stays in the buffer as body or as the next request.
    std::string head(net::buffers_begin(buffer.data()), net::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    size_t body = 0;
    // The match is case-sensitive, and 16 is the length of "Content-Length: ". Without the header
    // the body counts as empty.
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      body = std::strtoull(head.c_str() + at + 16, nullptr, 10);
    // Body bytes that came along with the head are dropped first. With a body of 100000 and 3000
    // of it buffered, 97000 remain to be read from the socket.
    size_t buffered = std::min(body, buffer.size());
    buffer.consume(buffered);
    for (size_t left = body - buffered; left > 0;) {
      // The sink is never larger than what is left of the body, so the read can't swallow the
      // start of the next request.
      std::string sink(std::min(left, kBlock), '\0');
      auto [rec, n] = co_await socket.async_read_some(net::buffer(sink), kAsTuple);
      if (rec) co_return;
      left -= n;
    }
    if (head.rfind("GET /download/", 0) == 0) {
      // 14 is the length of "GET /download/"; the conversion stops at the space before the HTTP
      // version.
      const size_t total = std::strtoull(head.c_str() + 14, nullptr, 10);
      auto answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", total);
      co_await net::async_write(socket, net::buffer(answer), kAsTuple);
      for (size_t sent = 0; sent < total;) {
        size_t k = std::min(kBlock, total - sent);
        auto [wec, n] = co_await net::async_write(socket, net::buffer(block.data(), k), kAsTuple);
        if (wec) co_return;
        sent += k;
      }
    } else {
      auto [wec, n] =
          co_await net::async_write(socket, net::buffer(body > 0 ? kEmptyAnswer : kSmallAnswer), kAsTuple);
      if (wec) co_return;
    }
  }
}

// Both kinds of connection seen by the driver: a tunnelled stream or a direct socket.
struct Pipe {
  // Open fills one of these two. The methods test stream first, so a set stream decides the path
  // and socket is then unused.
  std::shared_ptr<pravellix::mux::MuxStream> stream;
  std::unique_ptr<net::ip::tcp::socket> socket;

  // The bytes are not copied here, so they must stay valid until the write completes. A temporary
  // string in the caller's co_await expression lives that long.
  net::awaitable<bool> Write(std::string_view bytes) {
    if (stream) {
      auto [n, e] = co_await stream->Write(net::buffer(bytes));
      co_return !e;
    }
    auto [ec, n] = co_await net::async_write(*socket, net::buffer(bytes), kAsTuple);
    co_return !ec;
  }
  // Reads and drops exactly `n` bytes.
  net::awaitable<bool> Drain(size_t n) {
    std::string buf(kBlock, '\0');
    while (n > 0) {
      // Asking for no more than n keeps bytes of a later answer unread. The contents are not
      // checked, only counted.
      auto piece = net::buffer(buf.data(), std::min(n, buf.size()));
      size_t got;
      if (stream) {
        auto [k, e] = co_await stream->Read(piece);
        // Data that arrives together with an error still counts; only an error without data ends
        // the drain early.
        if (e && k == 0) co_return false;
        got = k;
      } else {
        auto [ec, k] = co_await socket->async_read_some(piece, kAsTuple);
        if (ec && k == 0) co_return false;
        got = k;
      }
      n -= got;
    }
    co_return true;
  }
  net::awaitable<void> Close() {
    if (stream) {
      // Ends the sending side first, so that the client can see the end of the stream, then reads
      // until the other side ends too. This exchange is part of the time measured by SmallPairs.
      co_await stream->CloseWrite();
      std::string buf(4096, '\0');
      for (;;) {  // until the client has closed its side too
        auto [k, e] = co_await stream->Read(net::buffer(buf));
        if (e) break;
      }
    } else {
      boost::system::error_code ec;
      socket->close(ec);
    }
  }
};

struct Driver {
  std::shared_ptr<ServerConnection> tunnel;
  std::string local_addr;
  net::ip::tcp::endpoint local_endpoint;

  net::awaitable<Pipe> Open(bool through_tunnel) {
    Pipe pipe;
    if (through_tunnel) {
      // Streams are opened by the client, on request: the control message must go out before
      // AcceptStream, which would otherwise wait for a stream nobody asked for. The driver opens
      // one pipe at a time, so the stream accepted next belongs to this message.
      const std::string message = tunnel_protocol::EncodeControlMessage(
          tunnel_protocol::kActionOpenStream, tunnel_protocol::kProtocolHTTP, 0);
      co_await tunnel->SendControl(message);
      auto [stream, e] = co_await tunnel->AcceptStream();
      pipe.stream = stream;
    } else {
      pipe.socket = std::make_unique<net::ip::tcp::socket>(co_await net::this_coro::executor);
      co_await pipe.socket->async_connect(local_endpoint, kAsTuple);
      pipe.socket->set_option(net::ip::tcp::no_delay(true));
    }
    co_return pipe;
  }

  // Seconds for one download of `bytes`.
  net::awaitable<double> Download(bool through_tunnel, size_t bytes) {
    // Opened before the clock starts, so connection or stream setup doesn't count as transfer
    // time.
    Pipe pipe = co_await Open(through_tunnel);
    const auto start = Clock::now();
    co_await pipe.Write(fmt::format("GET /download/{} HTTP/1.1\r\nHost: b\r\n\r\n", bytes));
    // Drain doesn't parse, so this head must be as long as the one ServeLocal writes. For 1000
    // bytes the head is 41 bytes and 1041 are drained.
    const auto head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", bytes);
    if (!co_await pipe.Drain(head.size() + bytes)) std::fprintf(stderr, "download cut short\n");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await pipe.Close();
    co_return seconds;
  }

  net::awaitable<double> Upload(bool through_tunnel, size_t bytes) {
    Pipe pipe = co_await Open(through_tunnel);
    const std::string block(kBlock, 'y');
    const auto start = Clock::now();
    co_await pipe.Write(fmt::format("POST /upload HTTP/1.1\r\nHost: b\r\nContent-Length: {}\r\n\r\n", bytes));
    for (size_t sent = 0; sent < bytes;) {
      size_t k = std::min(kBlock, bytes - sent);
      if (!co_await pipe.Write(std::string_view(block.data(), k))) break;
      sent += k;
    }
    // The service sends this answer only after consuming the whole body, so waiting for it puts
    // full delivery inside the measured time.
    if (!co_await pipe.Drain(kEmptyAnswer.size())) std::fprintf(stderr, "upload cut short\n");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await pipe.Close();
    co_return seconds;
  }

  // Pairs per second, one connection or stream per pair.
  net::awaitable<double> SmallPairs(bool through_tunnel, int pairs) {
    // The clock runs across Open and Close, so setup and teardown count here, unlike in
    // KeepAlivePairs.
    const auto start = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      Pipe pipe = co_await Open(through_tunnel);
      co_await pipe.Write("GET /small HTTP/1.1\r\nHost: b\r\n\r\n");
      co_await pipe.Drain(kSmallAnswer.size());
      co_await pipe.Close();
    }
    co_return pairs / std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Pairs per second on one keep-alive connection or stream.
  net::awaitable<double> KeepAlivePairs(bool through_tunnel, int pairs) {
    Pipe pipe = co_await Open(through_tunnel);
    const auto start = Clock::now();
    for (int i = 0; i < pairs; ++i) {
      co_await pipe.Write("GET /small HTTP/1.1\r\nHost: b\r\n\r\n");
      // The whole answer is taken before the next request goes out. This keeps one request in
      // flight, and no leftover bytes are counted towards the following answer.
      co_await pipe.Drain(kSmallAnswer.size());
    }
    const double rate = pairs / std::chrono::duration<double>(Clock::now() - start).count();
    co_await pipe.Close();
    co_return rate;
  }
};

// Expects rates, not seconds, so a ratio below 1 means that the tunnel is slower: 2000 direct and
// 500 tunnelled give 0.25.
void Report(const std::string& name, double direct, double tunnel, const char* unit) {
  pravellix::PrintLine(fmt::format("{:<34} direct {:>10.1f} {}  tunnel {:>10.1f} {}  ratio {:.2f}", name,
                                   direct, unit, tunnel, unit, tunnel / direct));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (size_t{1} << 30);
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 3000;

  // The client, the local service and the server side each get a loop and a thread, as three
  // processes would.
  net::io_context client_io, local_io, driver_io;
  // The guards keep both run() calls from returning while their loops are idle; the stop() calls
  // at the end override them.
  auto client_work = net::make_work_guard(client_io);
  auto local_work = net::make_work_guard(local_io);

  net::ip::tcp::acceptor acceptor(local_io, {net::ip::make_address("127.0.0.1"), 0});
  const auto local_endpoint = acceptor.local_endpoint();
  // co_spawn is given the lambda itself and keeps it alive while its coroutine runs. The captured
  // acceptor and local_io are locals of main.
  net::co_spawn(
      local_io,
      [&]() -> net::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
          if (ec) co_return;
          socket.set_option(net::ip::tcp::no_delay(true));
          net::co_spawn(local_io, ServeLocal(std::move(socket)), net::detached);
        }
      },
      net::detached);

  std::shared_ptr<ServerConnection> tunnel;
  TestTunnelServer server(driver_io.get_executor(),
                          [&](std::shared_ptr<ServerConnection> c) -> net::awaitable<void> {
                            if (co_await c->ReadRequest()) co_return;
                            if (co_await c->Handshake()) co_return;
                            // Set only after the request and the handshake have succeeded, since
                            // the driver starts to open streams as soon as it sees this pointer.
                            tunnel = c;
                            // Keeps the handler running until the session is over.
                            co_await c->session()->Done();
                          });

  pravellix::tunnel::ClientConfig config;
  config.Identifier = "bench";
  config.ServerAddr = server.Address();
  config.LocalAddr = fmt::format("127.0.0.1:{}", local_endpoint.port());
  config.ProgressOutput = [](std::string_view) {};
  auto [client, error] = pravellix::tunnel::NewClient(config);
  if (error) {
    std::fprintf(stderr, "%s\n", error.Text().c_str());
    return 1;
  }
  net::co_spawn(client_io, client->Start(), net::detached);
  std::thread client_thread([&] { client_io.run(); });
  std::thread local_thread([&] { local_io.run(); });

  net::co_spawn(
      driver_io,
      [&]() -> net::awaitable<void> {
        // Waiting on a timer gives the loop back between checks. The server was given this same
        // loop, so a blocking wait would hold up the handshake that sets tunnel.
        while (!tunnel) {
          net::steady_timer t(driver_io, 5ms);
          co_await t.async_wait(kAsTuple);
        }
        Driver d{tunnel, config.LocalAddr, local_endpoint};
        const double mib = static_cast<double>(bytes) / (1024 * 1024);
        pravellix::PrintLine(fmt::format("transfers of {:.0f} MiB, {} small pairs", mib, pairs));
        const double down_direct = co_await d.Download(false, bytes);
        const double down_tunnel = co_await d.Download(true, bytes);
        // Turns seconds into rates: 1024 MiB in 0.5 s is 2048 MiB/s.
        Report("download", mib / down_direct, mib / down_tunnel, "MiB/s");
        const double up_direct = co_await d.Upload(false, bytes);
        const double up_tunnel = co_await d.Upload(true, bytes);
        Report("upload", mib / up_direct, mib / up_tunnel, "MiB/s");
        Report("small pairs, new conn/stream each", co_await d.SmallPairs(false, pairs),
               co_await d.SmallPairs(true, pairs), "1/s");
        Report("small pairs, keep-alive", co_await d.KeepAlivePairs(false, pairs),
               co_await d.KeepAlivePairs(true, pairs), "1/s");
        // Makes the run() call below return even though the server may still have work pending on
        // this loop.
        driver_io.stop();
      },
      net::detached);
  driver_io.run();

  client_io.stop();
  local_io.stop();
  client_thread.join();
  local_thread.join();
  // _Exit skips destructors and doesn't flush stdio, so buffered output must be flushed by hand
  // first.
  std::fflush(stdout);
  std::_Exit(0);  // the client's and the server's loops are left as they are
}
