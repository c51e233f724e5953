// The whole path with the real executables: a public client talks to pravellix-server's public
// entry point, the request travels through the tunnel to `pravellix tunnel`, which relays it to a
// local service, and the answer comes back the same way.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "local_service.h"
#include "support/child_process.h"
#include "support/public_fetch.h"
#include "support/reference_service.h"

namespace pravellix {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EndpointOf;
using testing::FetchPublic;
using testing::LocalService;
using testing::PatternBytes;
using testing::PublicAnswer;
using testing::ReferenceService;

using testing::kApiKey;
using testing::kClient;
using testing::kServer;

// The account's key must show up in no output of either program, whatever the run did.
void ExpectKeyNeverShown(const ChildProcess* process) {
  if (process == nullptr) return;
  EXPECT_EQ(process->Out().find(kApiKey), std::string::npos) << process->Out();
  EXPECT_EQ(process->Err().find(kApiKey), std::string::npos) << process->Err();
}

using testing::WaitUntil;

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestFolder("pravellix-e2e");
    cert_ = (dir_ / "service-cert.pem").string();
    ASSERT_TRUE(service_.Start(kServer, cert_, "http://" + local_.Address())) << service_.process->Err();
  }
  void TearDown() override {
    ExpectKeyNeverShown(client_.get());
    ExpectKeyNeverShown(service_.process.get());
    client_.reset();
    service_.process.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> ClientEnv() const {
    return {"PRAVELLIX_API_HOST=" + service_.api, "PRAVELLIX_TUNNEL_HOST=" + service_.tunnel,
            "SSL_CERT_FILE=" + cert_};
  }

  // Starts `pravellix tunnel [address]` for the demo project and waits until it is connected.
  void StartClient(std::optional<std::string> address) {
    std::vector<std::string> argv = {kClient, "-api-key", kApiKey, "-project", "1", "tunnel"};
    if (address) argv.push_back(*address);
    client_ = std::make_unique<ChildProcess>(argv, ClientEnv());
    ASSERT_TRUE(client_->WaitForOutLine("ClientConnecting->ClientConnected", 60s))
        << "stdout:\n"
        << client_->Out() << "\nstderr:\n"
        << client_->Err();
  }

  // One request on a fresh connection to the public entry point; the exchange must succeed.
  PublicAnswer Fetch(http::verb method, const std::string& target, std::string body = {}) {
    PublicAnswer answer = FetchPublic(service_.public_entry, service_.PublicHost(), method, target, body);
    EXPECT_FALSE(answer.error) << answer.error.message();
    return answer;
  }

  std::filesystem::path dir_;
  std::string cert_;
  LocalService local_;
  ReferenceService service_;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(TunnelEndToEnd, SmallLargeAndChunkedAnswersArriveIntact) {
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  auto hello = Fetch(http::verb::get, "/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hello world");

  const size_t big = 64u << 20;
  auto download = Fetch(http::verb::get, "/bytes/" + std::to_string(big));
  EXPECT_EQ(download.body.size(), big);
  EXPECT_TRUE(download.body == PatternBytes(big));

  std::string upload = PatternBytes(big);
  auto echoed = Fetch(http::verb::post, "/echo", upload);
  EXPECT_EQ(echoed.body.size(), big);
  EXPECT_TRUE(echoed.body == upload);

  auto chunked = Fetch(http::verb::get, "/chunked");
  EXPECT_EQ(chunked.body, "first chunk;second chunk;" + std::string(10000, 'c'));
}

TEST_F(TunnelEndToEnd, KeepAliveAndManyConcurrentRequests) {
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  // Several requests on one public connection.
  {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(60s);
    stream.connect(EndpointOf(service_.public_entry));
    beast::flat_buffer buffer;
    for (int i = 0; i < 5; ++i) {
      http::request<http::string_body> req{http::verb::post, "/echo", 11};
      req.set(http::field::host, service_.PublicHost());
      req.body() = "request " + std::to_string(i);
      req.prepare_payload();
      http::write(stream, req);
      http::response<http::string_body> res;
      http::read(stream, buffer, res);
      EXPECT_EQ(res.body(), "request " + std::to_string(i));
    }
  }
  // 200 requests at once, each on its own connection.
  net::io_context io;
  int ok = 0;
  for (int i = 0; i < 200; ++i) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          beast::tcp_stream stream(co_await net::this_coro::executor);
          stream.expires_after(90s);
          auto use = net::as_tuple(net::use_awaitable);
          auto [cec] = co_await stream.async_connect(EndpointOf(service_.public_entry), use);
          if (cec) co_return;
          http::request<http::string_body> req{http::verb::post, "/echo", 11};
          req.set(http::field::host, service_.PublicHost());
          req.body() = "concurrent " + std::to_string(i) + std::string(1000, 'x');
          req.prepare_payload();
          auto [wec, wn] = co_await http::async_write(stream, req, use);
          if (wec) co_return;
          beast::flat_buffer buffer;
          http::response<http::string_body> res;
          auto [rec, rn] = co_await http::async_read(stream, buffer, res, use);
          if (!rec && res.body() == req.body()) ++ok;
        },
        [](std::exception_ptr) {});
  }
  io.run();
  EXPECT_EQ(ok, 200);
}

TEST_F(TunnelEndToEnd, StandardOutputLinesAndRegistrationUpdateOnConnect) {
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  EXPECT_TRUE(service_.process->WaitForErrLine("api: registration update for project 1", 30s))
      << service_.process->Err();
  Fetch(http::verb::get, "/hello");
  ASSERT_TRUE(client_->WaitForOutLine("^done proxing", 30s));

  std::istringstream out(client_->Out());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "demo");  // the subdomain comes first
  auto connected =
      std::find(lines.begin(), lines.end(), "[demo-identifier] ClientConnecting->ClientConnected");
  ASSERT_NE(connected, lines.end());
  ASSERT_GE(connected - lines.begin(), 2);
  EXPECT_EQ(*(connected - 1), "Got state change");
  EXPECT_EQ(*(connected - 2), "demo-identifier");
  for (const char* start :
       {"proxing ", "Start copy", "Finish copy", "Starting yamux", "Ending yamux", "done proxing "}) {
    EXPECT_NE(client_->Out().find(std::string("\n") + start), std::string::npos) << start;
  }
}

TEST_F(TunnelEndToEnd, LocalServiceDownGivesTheFixedAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartClient("127.0.0.1:1"));
  auto res = Fetch(http::verb::get, "/hello");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "no local server");
  EXPECT_TRUE(client_->WaitForErrLine("Dialing local server \"127.0.0.1:1\" failed", 10s));
}

TEST_F(TunnelEndToEnd, ClientReconnectsAfterTheServiceRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  EXPECT_EQ(Fetch(http::verb::get, "/hello").body, "hello world");
  std::string api = service_.api, tunnel = service_.tunnel, pub = service_.public_entry;
  service_.process->Signal(SIGINT);
  service_.process->Wait(20s);
  ASSERT_TRUE(client_->WaitForOutLine("ClientConnected->ClientDisconnected", 30s)) << client_->Out();
  ExpectKeyNeverShown(service_.process.get());  // the run before the restart
  // The same ports again: one of them can still be held for a moment (by a connection the old
  // process left, or by another test that was just given it), so a refused bind is tried again.
  bool restarted = false;
  for (int attempt = 0; attempt < 50 && !restarted; ++attempt) {
    restarted = service_.Start(kServer, cert_, "http://" + local_.Address(), api, tunnel, pub);
    if (!restarted && service_.process->Err().find("in use") == std::string::npos) break;
    if (!restarted) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(restarted) << service_.process->Err();
  // The client dials again on its schedule; the tunnel serves once it is back.
  bool served = false;
  for (int i = 0; i < 60 && !served; ++i) {
    served = Fetch(http::verb::get, "/hello").body == "hello world";
    if (!served) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(served) << client_->Out();
  // The registration is brought up to date after every connection, not only the first: the
  // restarted service has seen it for the second one.
  EXPECT_TRUE(service_.process->WaitForErrLine("api: registration update for project 1", 30s))
      << "no registration update after the second connection\n"
      << service_.process->Err();
  // Each connection gets the monitor's lines: the identifier, then (once the update has ended)
  // "Got state change" and the change. A request served meanwhile may print between them.
  const std::string connected = "[demo-identifier] ClientConnecting->ClientConnected";
  auto lines = [&] {
    std::istringstream out(client_->Out());
    std::vector<std::string> all;
    for (std::string line; std::getline(out, line);) all.push_back(line);
    return all;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto all = lines();
        return std::count(all.begin(), all.end(), connected) >= 2;
      },
      30s))
      << client_->Out();
  const auto all = lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != connected) continue;
    ASSERT_GE(i, 2u);
    EXPECT_EQ(all[i - 1], "Got state change");
    // The identifier comes after the change before this one.
    size_t back = i - 1;
    while (back > 0 && all[back - 1] != "demo-identifier" &&
           all[back - 1].rfind("[demo-identifier] ", 0) != 0)
      --back;
    EXPECT_TRUE(back > 0 && all[back - 1] == "demo-identifier") << "no identifier line before change " << i;
  }
}

TEST_F(TunnelEndToEnd, WithoutAddressTheForwardingProxyReachesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(StartClient(std::nullopt));
  auto res = Fetch(http::verb::get, "/hello");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello world");
  // The service named the target in the forwarding headers; the proxy made it the Host.
  EXPECT_EQ(res.headers["X-Seen-X-Forwarded-Host"], "127.0.0.1");
  EXPECT_EQ(res.headers["X-Seen-X-Forwarded-Port"], std::to_string(local_.Port()));
  EXPECT_EQ(res.headers["X-Seen-X-Forwarded-Proto"], "http");
  EXPECT_EQ(res.headers["X-Seen-Host"], "127.0.0.1");
}

TEST_F(TunnelEndToEnd, WebSocketEchoThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  net::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(30s);
  beast::get_lowest_layer(ws).connect(EndpointOf(service_.public_entry));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.handshake(service_.PublicHost(), "/ws");
  const std::vector<std::string> messages = {"first", "second message", std::string(100000, 'w')};
  for (const std::string& message : messages) {
    ws.write(net::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), message);
  }
  ws.close(websocket::close_code::normal);
}

TEST_F(TunnelEndToEnd, FirstSignalStopsGracefully) {
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  client_->Signal(SIGINT);
  EXPECT_EQ(client_->Wait(30s), 0) << client_->Err();
}

// A GET on a fresh public connection; what arrived of the answer, whatever happened meanwhile.
PublicAnswer Exchange(const std::string& entry, const std::string& host, const std::string& target) {
  return FetchPublic(entry, host, http::verb::get, target);
}

std::string SignalName(int signo) {
  return signo == SIGINT ? "SIGINT" : "SIGTERM";
}

// A stop while a request is in flight: the request is let finish (the drain allows it 10 s) and
// answered whole, the process exits 0, and the stop takes about as long as the request, not the
// drain's limit.
class StopWithARequestInFlight : public TunnelEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(StopWithARequestInFlight, RequestIsAnsweredWholeAndTheStopEndsWithIt) {
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  const size_t before = local_.Requests();
  auto answer = std::async(std::launch::async, [&] {
    return Exchange(service_.public_entry, service_.PublicHost(), "/slow/3000");
  });
  ASSERT_TRUE(WaitUntil([&] { return local_.Requests() > before; }, 30s)) << client_->Err();
  const auto signalled = std::chrono::steady_clock::now();
  client_->Signal(GetParam());
  const int status = client_->Wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << client_->Err();
  // The request needs 3 s; the drain would give up at 10 s.
  EXPECT_LT(took, 8s) << "the stop waited for the drain's limit instead of the request";
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  PublicAnswer outcome = answer.get();
  EXPECT_FALSE(outcome.error) << outcome.error.message();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body.size(), testing::kSlowAnswerSize);
  EXPECT_TRUE(outcome.body == PatternBytes(testing::kSlowAnswerSize));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWithARequestInFlight, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return SignalName(info.param); });

// A second signal during the graceful stop ends the process at once, by that signal, without
// waiting for the request still in flight.
class SecondSignal : public TunnelEndToEnd, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(SecondSignal, EndsTheProcessAtOnce) {
  const auto [first, second] = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartClient(local_.Address()));
  const size_t before = local_.Requests();
  // Longer than the drain's limit: only the second signal can end the process soon.
  auto held = std::async(std::launch::async, [&] {
    return Exchange(service_.public_entry, service_.PublicHost(), "/slow/30000");
  });
  ASSERT_TRUE(WaitUntil([&] { return local_.Requests() > before; }, 30s)) << client_->Err();
  client_->Signal(first);
  // The first signal only starts the drain: with a request held the client goes on. (Nothing it
  // prints marks the drain's start; a signal that came before the first was taken still counts
  // as a second one, since each delivery is recorded.)
  ASSERT_EQ(client_->Wait(500ms), -1) << "the client ended on the first signal\n" << client_->Err();
  client_->Signal(second);
  client_->Wait(5s);
  EXPECT_EQ(client_->TermSignal(), second) << "the client did not end at once on the second signal\n"
                                           << client_->Err();
  client_->Signal(SIGKILL);  // should it still run, before the held request's answer is awaited
  held.wait_for(60s);
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignal,
                         ::testing::Values(std::pair{SIGINT, SIGINT}, std::pair{SIGINT, SIGTERM},
                                           std::pair{SIGTERM, SIGINT}),
                         [](const auto& info) {
                           return SignalName(info.param.first) + "Then" + SignalName(info.param.second);
                         });

}  // namespace
}  // namespace pravellix
