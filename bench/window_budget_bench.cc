// What grown receive windows can cost at most: 1,000 streams of one session that first read fast
// enough for their windows to grow and then stop reading, while the peer keeps writing into every
// window it is granted. Prints the receiving process's growth in resident memory against the bound
// the windows allow (1,000 initial windows plus the session's budget) and the 32 MiB of slack the
// target grants beyond that.
//
// Both sessions run over loopback in this process, on one event loop. The receiving session is
// told that its link has a 50 ms round trip (what the handshake would have measured on a long
// link), so its windows grow as they would there. The sender writes from one shared buffer: what
// grows is what the receiver holds.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mux/api.h"

namespace {

namespace net = boost::asio;
namespace mux = pravellix::mux;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr int kStreams = 1000;
constexpr size_t kReadFirst = 1 << 20;  // what each reader takes before it stops
constexpr uint64_t kSlack = 32 << 20;

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

net::awaitable<void> Pause(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

struct Totals {
  uint64_t written = 0;  // by whole writes: a write the window holds up is not counted
  int readers_done = 0;
};

net::awaitable<void> WriteForever(std::shared_ptr<mux::MuxStream> s, const std::vector<char>& chunk, Totals& t) {
  for (;;) {
    auto [n, err] = co_await s->Write(net::buffer(chunk));
    t.written += n;
    if (err) co_return;
  }
}

net::awaitable<void> ReadThenStop(std::shared_ptr<mux::MuxStream> s, Totals& t) {
  std::vector<char> buf(65536);
  size_t read = 0;
  while (read < kReadFirst) {
    auto [n, err] = co_await s->Read(net::buffer(buf));
    read += n;
    if (err) break;
  }
  ++t.readers_done;
  co_await Pause(3600s);  // holds the stream, reads nothing more
}

net::awaitable<void> Run(net::io_context& ioc, int& status) {
  auto ex = co_await net::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex), b(ex);
  co_await a.async_connect(acceptor.local_endpoint(), kTuple);
  co_await acceptor.async_accept(b, kTuple);
  mux::MuxConfig cfg;
  cfg.EnableKeepAlive = false;
  auto [receiver, rerr] = mux::MuxSession::Create(std::move(a), &cfg, mux::Role::Client);
  auto [sender, serr] = mux::MuxSession::Create(std::move(b), &cfg, mux::Role::Server);
  if (rerr || serr) {
    fmt::print("sessions failed: {} {}\n", rerr.Text(), serr.Text());
    status = 1;
    co_return;
  }
  receiver->NoteRoundTrip(50ms);
  const long before = ResidentKiB();
  std::vector<char> chunk(1 << 20, 'b');
  Totals totals;
  std::vector<std::shared_ptr<mux::MuxStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto [s, oerr] = co_await receiver->Open();
    auto [peer, aerr] = co_await sender->Accept();
    if (oerr || aerr) {
      fmt::print("stream {} failed: {} {}\n", i, oerr.Text(), aerr.Text());
      status = 1;
      co_return;
    }
    streams.push_back(s);
    net::co_spawn(ex, ReadThenStop(s, totals), net::detached);
    net::co_spawn(ex, WriteForever(peer, chunk, totals), net::detached);
  }
  // Until every reader has stopped and the writers have filled whatever they were granted.
  uint64_t last = 0;
  int quiet = 0;
  while (totals.readers_done < kStreams || quiet < 5) {
    co_await Pause(200ms);
    quiet = totals.written == last ? quiet + 1 : 0;
    last = totals.written;
  }
  const long after = ResidentKiB();
  const uint64_t initial = uint64_t{kStreams} * 262144;
  const uint64_t bound = initial + cfg.GrownWindowBudget + kSlack;
  const uint64_t grown = uint64_t(after - before) * 1024;
  fmt::print("{} streams whose readers stopped after {} KiB each; the peer wrote {:.1f} MiB in whole writes\n", kStreams,
             kReadFirst >> 10, totals.written / 1048576.0);
  fmt::print("  what the windows allow       {:8.1f} MiB (initial windows {:.1f} MiB + budget {:.1f} MiB)\n",
             (initial + cfg.GrownWindowBudget) / 1048576.0, initial / 1048576.0,
             cfg.GrownWindowBudget / 1048576.0);
  fmt::print("  resident memory grew by       {:8.1f} MiB, bound {:.1f} MiB (windows + budget + {} MiB): {}\n",
             grown / 1048576.0, bound / 1048576.0, kSlack >> 20, grown <= bound ? "met" : "NOT met");
  status = grown <= bound ? 0 : 1;
  receiver->Close();
  sender->Close();
  ioc.stop();
}

}  // namespace

int main() {
  net::io_context ioc;
  int status = 0;
  net::co_spawn(ioc, Run(ioc, status), net::detached);
  ioc.run();
  return status;
}
