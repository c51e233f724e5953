// What TLS costs the tunnel: the multiplexer over a TLS stream against the multiplexer over plain
// TCP on loopback, in one run, alternating so that both see the same machine load. Each side runs
// its own io_context on its own thread (as the client and the service are two processes). Prints
// the median of several runs and the ratio TLS / plain:
//   (a) one stream moving MUX_TLS_BENCH_BYTES (default 1 GiB) one way;
//   (b) 16 streams at once moving the same total.
// The certificate is made at start; the client verifies it as the tunnel client does. The TLS
// version and cipher the handshake chose are printed with the figures.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tls_cert.h"
#include "mux/api.h"
#include "mux/tls_channel.h"
#include "mux/transport.h"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace mux = pravellix::mux;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr size_t kChunk = 1 << 20;
size_t total_bytes = size_t{1} << 30;  // MUX_TLS_BENCH_BYTES overrides
int runs = 3;                          // MUX_TLS_BENCH_RUNS overrides

std::shared_ptr<ssl::context> server_tls, client_tls;
std::string negotiated;  // "TLSv1.3 TLS_AES_256_GCM_SHA384", from the last handshake

void Fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void SetUpTls() {
  auto [made, err] = pravellix::MakeSelfSignedCertificate({"127.0.0.1"});
  if (err) Fail("certificate: " + err.Text());
  server_tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  server_tls->set_options(ssl::context::default_workarounds | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  server_tls->use_certificate_chain(net::buffer(made.certificate_pem));
  server_tls->use_private_key(net::buffer(made.private_key_pem), ssl::context::pem);
  client_tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  client_tls->set_verify_mode(ssl::verify_peer);
  client_tls->add_certificate_authority(net::buffer(made.certificate_pem));
  // MUX_TLS_BENCH_CIPHERS (e.g. TLS_AES_128_GCM_SHA256) compares suites; default: OpenSSL's order.
  if (const char* suites = std::getenv("MUX_TLS_BENCH_CIPHERS"); suites && *suites) {
    SSL_CTX_set_ciphersuites(client_tls->native_handle(), suites);
  }
}

using Side = std::function<net::awaitable<void>()>;

// What one run took: wall seconds, and the CPU seconds of each side's thread (steadier than the
// wall time on a shared machine, and they show which side is the bottleneck).
struct Took {
  double seconds;
  double sender_cpu;
  double receiver_cpu;
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs both sides on their own threads until both finished.
Took Measure(const std::function<Side(tcp::acceptor&)>& server, const std::function<Side(tcp::endpoint)>& client) {
  net::io_context server_ctx, client_ctx;
  tcp::acceptor acceptor(server_ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::endpoint ep = acceptor.local_endpoint();
  auto start = std::chrono::steady_clock::now();
  // The sides outlive their tasks: a lambda coroutine's captures live in the lambda.
  Side server_side = server(acceptor), client_side = client(ep);
  net::co_spawn(server_ctx, server_side(), net::detached);
  net::co_spawn(client_ctx, client_side(), net::detached);
  double receiver_cpu = 0;
  std::thread st([&] {
    const double before = ThreadCpuSeconds();
    server_ctx.run();
    receiver_cpu = ThreadCpuSeconds() - before;
  });
  const double before = ThreadCpuSeconds();
  client_ctx.run();
  const double sender_cpu = ThreadCpuSeconds() - before;
  st.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), sender_cpu, receiver_cpu};
}

// The connection as the tunnel has it: TCP_NODELAY, and a finished TLS handshake when `tls`.
net::awaitable<mux::Transport> Connect(tcp::endpoint ep, bool tls) {
  tcp::socket s(co_await net::this_coro::executor);
  auto [ec] = co_await s.async_connect(ep, kTuple);
  if (ec) Fail("connect: " + ec.message());
  s.set_option(tcp::no_delay(true));
  if (!tls) co_return mux::Transport(std::move(s));
  auto [channel, cec] = mux::TlsChannel::Create(std::move(s), client_tls);
  if (cec) Fail("client tls: " + cec.message());
  SSL* handle = channel->native_handle();
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), "127.0.0.1");
  auto [hec] = co_await channel->Handshake(mux::TlsChannel::Side::kClient);
  if (hec) Fail("client handshake: " + hec.message());
  negotiated = fmt::format("{} {}", SSL_get_version(handle), SSL_CIPHER_get_name(SSL_get_current_cipher(handle)));
  co_return mux::Transport(std::move(channel));
}

net::awaitable<mux::Transport> AcceptOne(tcp::acceptor& a, bool tls) {
  auto [ec, s] = co_await a.async_accept(kTuple);
  if (ec) Fail("accept: " + ec.message());
  s.set_option(tcp::no_delay(true));
  if (!tls) co_return mux::Transport(std::move(s));
  auto [channel, cec] = mux::TlsChannel::Create(std::move(s), server_tls);
  if (cec) Fail("server tls: " + cec.message());
  auto [hec] = co_await channel->Handshake(mux::TlsChannel::Side::kServer);
  if (hec) Fail("server handshake: " + hec.message());
  co_return mux::Transport(std::move(channel));
}

std::shared_ptr<mux::MuxSession> MakeSession(mux::Transport connection, mux::Role role) {
  mux::MuxConfig cfg;
  cfg.EnableKeepAlive = false;
  // The client's sessions restore each stream's window to 256 KiB; a larger one shows how much of
  // a single stream's speed is the round trip of its window.
  if (const char* w = std::getenv("MUX_TLS_BENCH_WINDOW")) {
    cfg.MaxStreamWindowSize = static_cast<uint32_t>(std::strtoul(w, nullptr, 10));
  }
  auto [session, err] = mux::MuxSession::Create(std::move(connection), &cfg, role);
  if (err) Fail("session: " + err.Text());
  return session;
}

net::awaitable<void> ReadStreamToEnd(std::shared_ptr<mux::MuxStream> s) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [n, err] = co_await s->Read(net::buffer(buf));
    if (err) break;
  }
  co_await s->Close();
}

net::awaitable<void> SendOnStream(std::shared_ptr<mux::MuxSession> session, size_t bytes, int* remaining) {
  auto [s, err] = co_await session->Open();
  if (err) Fail("open: " + err.Text());
  std::vector<char> buf(kChunk, 'x');
  for (size_t sent = 0; sent < bytes; sent += kChunk) {
    co_await s->Write(net::buffer(buf.data(), std::min(kChunk, bytes - sent)));
  }
  co_await s->CloseWrite();
  char c;
  co_await s->Read(net::buffer(&c, 1));  // the receiver's close
  if (--*remaining == 0) session->Close();
}

Took MuxBulk(int streams, bool tls) {
  const size_t per = total_bytes / streams;
  int remaining = streams;
  return Measure(
      [&](tcp::acceptor& a) -> Side {
        return [&a, tls]() -> net::awaitable<void> {
          auto session = MakeSession(co_await AcceptOne(a, tls), mux::Role::Server);
          for (;;) {
            auto [s, err] = co_await session->Accept();
            if (err) break;
            net::co_spawn(a.get_executor(), ReadStreamToEnd(s), net::detached);
          }
          co_await session->Done();
        };
      },
      [&](tcp::endpoint ep) -> Side {
        return [ep, tls, streams, per, &remaining]() -> net::awaitable<void> {
          auto session = MakeSession(co_await Connect(ep, tls), mux::Role::Client);
          for (int i = 0; i < streams; ++i) {
            net::co_spawn(co_await net::this_coro::executor, SendOnStream(session, per, &remaining),
                          net::detached);
          }
          co_await session->Done();
        };
      });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (const char* b = std::getenv("MUX_TLS_BENCH_BYTES")) total_bytes = std::strtoull(b, nullptr, 10);
  if (const char* r = std::getenv("MUX_TLS_BENCH_RUNS")) runs = std::max(1, std::atoi(r));
  SetUpTls();
  const double gib = static_cast<double>(total_bytes) / (1 << 30);
  fmt::print("multiplexer over TLS vs over plain TCP, loopback, median of {} runs\n", runs);
  struct Row {
    const char* label;
    int streams;
    double target;
  };
  // MUX_TLS_BENCH_STREAMS=1 (or 16) runs that case alone, for a profile of it.
  const int only = std::getenv("MUX_TLS_BENCH_STREAMS") ? std::atoi(std::getenv("MUX_TLS_BENCH_STREAMS")) : 0;
  // MUX_TLS_BENCH_TLS_ONLY=1 leaves out the plain runs (no ratio), for a profile of TLS alone.
  const bool tls_only = std::getenv("MUX_TLS_BENCH_TLS_ONLY") != nullptr;
  // MUX_TLS_BENCH_PLAIN_ONLY=1 leaves out the TLS runs, for a profile of plain TCP alone.
  const bool plain_only = !tls_only && std::getenv("MUX_TLS_BENCH_PLAIN_ONLY") != nullptr;
  for (const Row& row : {Row{"(a) 1 stream", 1, 0.5}, Row{"(b) 16 streams", 16, 0.0}}) {
    if (only != 0 && only != row.streams) continue;
    std::vector<Took> plain, tls;
    for (int i = 0; i < runs; ++i) {
      if (!tls_only) plain.push_back(MuxBulk(row.streams, false));
      if (!plain_only) tls.push_back(MuxBulk(row.streams, true));
    }
    // Medians of each figure on its own, per GiB moved.
    auto median = [&](const std::vector<Took>& took, double Took::*field) {
      std::vector<double> v;
      for (const Took& t : took) v.push_back(t.*field / gib);
      return Median(v);
    };
    auto cpu = [&](const std::vector<Took>& took) {
      return fmt::format("CPU s/GiB sender {:.2f}, receiver {:.2f}", median(took, &Took::sender_cpu),
                         median(took, &Took::receiver_cpu));
    };
    if (plain_only) {
      fmt::print("{}, {:.2f} GiB: plain {:.2f} GiB/s ({})\n", row.label, gib, 1 / median(plain, &Took::seconds),
                 cpu(plain));
      continue;
    }
    const double t = median(tls, &Took::seconds);
    if (tls_only) {
      fmt::print("{}, {:.2f} GiB: TLS {:.2f} GiB/s ({})\n", row.label, gib, 1 / t, cpu(tls));
      continue;
    }
    const double p = median(plain, &Took::seconds);
    fmt::print("{}, {:.2f} GiB: plain {:.2f} GiB/s, TLS {:.2f} GiB/s, ratio {:.2f}{}\n", row.label, gib, 1 / p,
               1 / t, p / t, row.target > 0 ? fmt::format(" (target >= {:.1f})", row.target) : "");
    fmt::print("    plain: {}\n    TLS:   {}\n", cpu(plain), cpu(tls));
  }
  if (!negotiated.empty()) fmt::print("TLS: {}\n", negotiated);
  return 0;
}
