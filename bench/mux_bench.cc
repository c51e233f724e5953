// Multiplexer throughput and latency against raw TCP over loopback, measured in one run.
// Each side runs its own io_context on its own thread. Prints the median of several runs and
// the ratio to raw TCP:
//   (a) one stream moving 1 GiB one way;
//   (b) 16 streams at once moving 1 GiB in total;
//   (c) 10,000 sequential 64-byte round trips, each on a new stream (raw TCP: a new
//       connection per round trip, and one connection for all).
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "mux/api.h"

namespace {

namespace net = boost::asio;
namespace mux = pravellix::mux;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
// Operations awaited with this token return their error code as the first element of a tuple
// instead of throwing, so a read loop can take end of stream as an ordinary result.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Size of one write in the bulk senders and of the read buffer in the bulk receivers, the same for
// raw TCP and the multiplexer so that both get equal buffers.
constexpr size_t kChunk = 1 << 20;
size_t total_bytes = size_t{1} << 30;  // MUX_BENCH_BYTES overrides (smaller quick runs)
int round_trips = 10000;
int runs = 3;

using ServerSide = std::function<net::awaitable<void>(tcp::acceptor&)>;
using ClientSide = std::function<net::awaitable<void>(tcp::endpoint)>;

// Runs both sides on their own threads; returns the seconds until both finished.
double Measure(const ServerSide& server, const ClientSide& client) {
  // Each loop's run() returns only when it has no work left, so a side counts as finished once its
  // main task and every task spawned on its loop have ended. A task that never completes would
  // hang the measurement.
  net::io_context server_ctx, client_ctx;
  // Port 0 lets the system pick a free port. The acceptor is already listening before either side
  // starts, so the client can connect even if the server thread is slow to begin.
  tcp::acceptor acceptor(server_ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::endpoint ep = acceptor.local_endpoint();
  // The clock starts before the thread is created, so thread start, connection setup and teardown
  // are all part of the result. The spawned tasks don't run until their loop does.
  auto start = std::chrono::steady_clock::now();
  // Both callables are held by reference for the whole call, which matters because a lambda
  // coroutine's captures live in the lambda object, not in the coroutine.
  net::co_spawn(server_ctx, server(acceptor), net::detached);
  net::co_spawn(client_ctx, client(ep), net::detached);
  std::thread st([&] { server_ctx.run(); });
  client_ctx.run();
  st.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

net::awaitable<tcp::socket> Connect(tcp::endpoint ep) {
  tcp::socket s(co_await net::this_coro::executor);
  co_await s.async_connect(ep, kTuple);
  // Without this, Nagle's algorithm could hold back small writes and distort the 64-byte round
  // trips.
  s.set_option(tcp::no_delay(true));
  co_return s;
}

net::awaitable<tcp::socket> AcceptOne(tcp::acceptor& a) {
  auto [ec, s] = co_await a.async_accept(kTuple);
  s.set_option(tcp::no_delay(true));
  // A structured binding isn't moved from implicitly, and a socket can't be copied, so the move
  // must be spelled out.
  co_return std::move(s);
}

mux::MuxConfig BenchConfig() {
  mux::MuxConfig cfg;
  cfg.EnableKeepAlive = false;
  return cfg;
}

// ---- raw TCP ----

net::awaitable<void> RawSend(tcp::socket s, size_t bytes) {
  std::vector<char> buf(kChunk, 'x');
  // The last write carries only what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
  for (size_t sent = 0; sent < bytes; sent += kChunk) {
    co_await net::async_write(s, net::buffer(buf.data(), std::min(kChunk, bytes - sent)), kTuple);
  }
  // Ending the send direction gives RawReceive its end of file. The read below then waits for that
  // side to close, so the time covers delivery of the data and not just its handover to the
  // kernel.
  s.shutdown(tcp::socket::shutdown_send);
  char c;
  co_await s.async_read_some(net::buffer(&c, 1), kTuple);  // the receiver's close
}

net::awaitable<void> RawReceive(tcp::socket s) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (ec) break;
  }
  s.close();
}

double RawBulk(int conns) {
  // With the default total, 16 connections carry 67,108,864 bytes each, which is 64 writes of
  // kChunk.
  size_t per = total_bytes / conns;
  return Measure(
      [&](tcp::acceptor& a) -> net::awaitable<void> {
        for (int i = 0; i < conns; ++i) {
          // Accepting is sequential, but each receiver runs as its own task, so connections
          // already accepted move data while the next is awaited.
          net::co_spawn(a.get_executor(), RawReceive(co_await AcceptOne(a)), net::detached);
        }
      },
      [&](tcp::endpoint ep) -> net::awaitable<void> {
        for (int i = 0; i < conns; ++i) {
          net::co_spawn(co_await net::this_coro::executor, RawSend(co_await Connect(ep), per), net::detached);
        }
      });
}

// Owns its socket, so returning closes the connection. The composed read waits for all 64 bytes
// even if TCP delivers them in parts.
net::awaitable<void> EchoOnce(tcp::socket s) {
  char buf[64];
  co_await net::async_read(s, net::buffer(buf), kTuple);
  co_await net::async_write(s, net::buffer(buf), kTuple);
}

double RawRoundTripsNewConnection() {
  return Measure(
      [&](tcp::acceptor& a) -> net::awaitable<void> {
        for (int i = 0; i < round_trips; ++i) {
          net::co_spawn(a.get_executor(), EchoOnce(co_await AcceptOne(a)), net::detached);
        }
      },
      [&](tcp::endpoint ep) -> net::awaitable<void> {
        char buf[64] = {};
        for (int i = 0; i < round_trips; ++i) {
          // The socket is destroyed at the end of each pass, so every round trip pays for a full
          // connection setup.
          tcp::socket s = co_await Connect(ep);
          co_await net::async_write(s, net::buffer(buf), kTuple);
          co_await net::async_read(s, net::buffer(buf), kTuple);
        }
      });
}

double RawRoundTripsOneConnection() {
  return Measure(
      [&](tcp::acceptor& a) -> net::awaitable<void> {
        tcp::socket s = co_await AcceptOne(a);
        char buf[64];
        for (int i = 0; i < round_trips; ++i) {
          co_await net::async_read(s, net::buffer(buf), kTuple);
          co_await net::async_write(s, net::buffer(buf), kTuple);
        }
      },
      [&](tcp::endpoint ep) -> net::awaitable<void> {
        tcp::socket s = co_await Connect(ep);
        char buf[64] = {};
        for (int i = 0; i < round_trips; ++i) {
          co_await net::async_write(s, net::buffer(buf), kTuple);
          co_await net::async_read(s, net::buffer(buf), kTuple);
        }
      });
}

// ---- multiplexer ----

std::shared_ptr<mux::MuxSession> MakeSession(tcp::socket s, mux::Role role) {
  // Keep-alive is off on both ends, and a failed creation ends the process, so callers use the
  // session without checking it.
  auto cfg = BenchConfig();
  auto [session, err] = mux::MuxSession::Create(std::move(s), &cfg, role);
  if (err) {
    fmt::print(stderr, "session: {}\n", err.Text());
    std::exit(1);
  }
  return session;
}

net::awaitable<void> ReadStreamToEnd(std::shared_ptr<mux::MuxStream> s) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [n, err] = co_await s->Read(net::buffer(buf));
    if (err) break;
  }
  // This close is what releases the final read in SendOnStream.
  co_await s->Close();
}

net::awaitable<void> SendOnStream(std::shared_ptr<mux::MuxSession> session, size_t bytes, int* remaining) {
  auto [s, err] = co_await session->Open();
  std::vector<char> buf(kChunk, 'x');
  for (size_t sent = 0; sent < bytes; sent += kChunk) {
    co_await s->Write(net::buffer(buf.data(), std::min(kChunk, bytes - sent)));
  }
  co_await s->CloseWrite();
  char c;
  co_await s->Read(net::buffer(&c, 1));  // the receiver's close
  // The counter needs no lock because all senders run on the client's one thread. The last to
  // finish, taking it from 1 to 0, closes the session; that ends the wait on Done() in MuxBulk and
  // the accept loop in ServeStreams.
  if (--*remaining == 0) session->Close();
}

// The server side of a measurement: every stream the client opens runs `handler` in a task of
// its own, until the session ends.
net::awaitable<void> ServeStreams(tcp::acceptor& a,
                                  net::awaitable<void> (*handler)(std::shared_ptr<mux::MuxStream>)) {
  auto session = MakeSession(co_await AcceptOne(a), mux::Role::Server);
  for (;;) {
    auto [s, err] = co_await session->Accept();
    if (err) break;
    net::co_spawn(a.get_executor(), handler(s), net::detached);
  }
  co_await session->Done();
}

double MuxBulk(int streams) {
  size_t per = total_bytes / streams;
  // Lives in this frame while the senders hold its address, which works because Measure blocks
  // until they have all finished.
  int remaining = streams;
  return Measure([&](tcp::acceptor& a) { return ServeStreams(a, ReadStreamToEnd); },
                 [&](tcp::endpoint ep) -> net::awaitable<void> {
                   auto session = MakeSession(co_await Connect(ep), mux::Role::Client);
                   // All streams share one session and so one TCP connection, whereas RawBulk
                   // opens a connection per sender.
                   for (int i = 0; i < streams; ++i) {
                     net::co_spawn(co_await net::this_coro::executor, SendOnStream(session, per, &remaining),
                                   net::detached);
                   }
                   co_await session->Done();
                 });
}

net::awaitable<void> EchoStream(std::shared_ptr<mux::MuxStream> s) {
  char buf[64];
  size_t got = 0;
  // A stream read may return fewer bytes than asked for, so it repeats until the 64 are there. The
  // count is added before the error is checked, which keeps bytes that come with an error.
  while (got < sizeof buf) {
    auto [n, err] = co_await s->Read(net::buffer(buf + got, sizeof buf - got));
    got += n;
    if (err) break;
  }
  co_await s->Write(net::buffer(buf, got));
  co_await s->Close();
}

double MuxRoundTrips() {
  return Measure([&](tcp::acceptor& a) { return ServeStreams(a, EchoStream); },
                 [&](tcp::endpoint ep) -> net::awaitable<void> {
                   auto session = MakeSession(co_await Connect(ep), mux::Role::Client);
                   char buf[64] = {};
                   for (int i = 0; i < round_trips; ++i) {
                     auto [s, err] = co_await session->Open();
                     if (err) break;
                     co_await s->Write(net::buffer(buf));
                     size_t got = 0;
                     while (got < sizeof buf) {
                       auto [n, rerr] = co_await s->Read(net::buffer(buf + got, sizeof buf - got));
                       got += n;
                       if (rerr) break;
                     }
                     co_await s->Close();
                   }
                   // Ends the accept loop in ServeStreams, without which the server's loop would
                   // keep running and Measure would not return.
                   session->Close();
                   co_await session->Done();
                 });
}

double Median(std::vector<double> v) {
  // Sorts its own copy. Three runs give index 1, the middle; four give index 2, the upper of the
  // two middle values. The list must not be empty.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs raw and multiplexed variants alternately so that both see the same machine load.
std::pair<double, double> Compare(const std::function<double()>& raw, const std::function<double()>& muxed) {
  std::vector<double> r, m;
  for (int i = 0; i < runs; ++i) {
    r.push_back(raw());
    m.push_back(muxed());
  }
  return {Median(r), Median(m)};
}

}  // namespace

int main() {
  if (const char* b = std::getenv("MUX_BENCH_BYTES")) total_bytes = std::strtoull(b, nullptr, 10);
  // Text that isn't a number reads as 0 and becomes 1, so Median always has a value to pick.
  if (const char* r = std::getenv("MUX_BENCH_RUNS")) runs = std::max(1, std::atoi(r));
  const double gib = static_cast<double>(total_bytes) / (1 << 30);
  fmt::print("multiplexer vs raw TCP over loopback, median of {} runs\n", runs);

  // Compare returns seconds, so raw over mux is the ratio of the speeds: 0.4 s against 0.5 s for 1
  // GiB is 2.50 and 2.00 GiB/s, ratio 0.80. Higher favours the multiplexer.
  auto [raw_a, mux_a] = Compare([] { return RawBulk(1); }, [] { return MuxBulk(1); });
  fmt::print("(a) 1 stream, {:.2f} GiB: raw {:.2f} GiB/s, mux {:.2f} GiB/s, ratio {:.2f} (target >= 0.6)\n",
             gib, gib / raw_a, gib / mux_a, raw_a / mux_a);

  auto [raw_b, mux_b] = Compare([] { return RawBulk(16); }, [] { return MuxBulk(16); });
  fmt::print(
      "(b) 16 streams, {:.2f} GiB total: raw {:.2f} GiB/s, mux {:.2f} GiB/s, ratio {:.2f} (target >= 0.6)\n",
      gib, gib / raw_b, gib / mux_b, raw_b / mux_b);

  auto [raw_c1, mux_c] = Compare(RawRoundTripsNewConnection, MuxRoundTrips);
  std::vector<double> one;
  // Compare takes two variants, so the single-connection baseline runs on its own afterwards
  // rather than alternating with the others.
  for (int i = 0; i < runs; ++i) one.push_back(RawRoundTripsOneConnection());
  double raw_c2 = Median(one);
  fmt::print(
      "(c) {} round trips of 64 bytes: raw new connection each {:.0f}/s, raw one connection "
      "{:.0f}/s, mux new stream each {:.0f}/s; mux / new connection {:.2f} (target >= 1), "
      "mux / one connection {:.2f}\n",
      round_trips, round_trips / raw_c1, round_trips / raw_c2, round_trips / mux_c, raw_c1 / mux_c,
      raw_c2 / mux_c);
  return 0;
}
