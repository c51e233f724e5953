// The reference service's public entry point with the real executables: streamed answers and
// request bodies pass on piece by piece as they arrive, and a kept-alive public connection keeps
// its stream to the tunnel client while its requests go to the same tunnel.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "support/child_process.h"
#include "support/loopback_listener.h"
#include "support/reference_service.h"
#include "support/test_http_server.h"

namespace pravellix {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::EndpointOf;
using testing::RecordedRequest;
using testing::ReferenceService;
using testing::TestHttpServer;
using testing::WaitUntil;

using testing::kApiKey;
using testing::kClient;
using testing::kServer;

constexpr auto use = net::as_tuple(net::use_awaitable);
constexpr auto kStepLimit = 20s;  // one step of a public exchange; a hung relay fails the test here

// A local service whose answers and request bodies move only as the test lets them:
//   GET  /events   server-sent events, chunked: event 0 at once, event i once gate i is open
//   POST /upload   records the body's bytes as they arrive; answers with all of them at its end
class GatedService {
 public:
  static constexpr int kEvents = 3;

  GatedService() {
    port_ = testing::ListenOnLoopback(acceptor_);
    net::co_spawn(loop_, Accept(), net::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~GatedService() {
    loop_.stop();
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  static std::string Event(int i) { return "data: event " + std::to_string(i) + "\n\n"; }

  // Lets the next gated event go.
  void OpenGate() {
    net::post(loop_, [this] {
      ++open_gates_;
      gate_.cancel();
    });
  }
  // The body bytes of uploads so far.
  std::string Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      net::co_spawn(loop_, Serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> Serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use);
    if (ec) co_return;
    if (parser.get().target() == "/events") {
      co_await net::async_write(
          socket, net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                               "Transfer-Encoding: chunked\r\n\r\n")),
          use);
      for (int i = 0; i < kEvents; ++i) {
        while (open_gates_ < i) co_await gate_.async_wait(use);
        auto [wec, wn] = co_await net::async_write(socket, http::make_chunk(net::buffer(Event(i))), use);
        if (wec) co_return;
      }
      co_await net::async_write(socket, http::make_chunk_last(), use);
      co_return;
    }
    char piece[4096];
    while (!parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      auto [rec, rn] = co_await http::async_read_some(socket, buffer, parser, use);
      if (rec && rec != http::error::need_buffer) co_return;
      std::lock_guard lock(mutex_);
      received_.append(piece, sizeof piece - parser.get().body().size);
    }
    std::string body = Received();
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await net::async_write(socket, net::buffer(answer), use);
  }

  net::io_context loop_;
  tcp::acceptor acceptor_{loop_};
  net::steady_timer gate_{loop_, net::steady_timer::time_point::max()};
  int open_gates_ = 0;  // the loop's thread only
  mutable std::mutex mutex_;
  std::string received_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A public client on one connection, each step bounded by kStepLimit.
class PublicConnection {
 public:
  explicit PublicConnection(const std::string& entry) {
    stream_.expires_after(kStepLimit);
    boost::system::error_code ec;
    stream_.connect(EndpointOf(entry), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  bool Send(const std::string& bytes) {
    return Run([&]() -> net::awaitable<bool> {
      auto [ec, n] = co_await net::async_write(stream_, net::buffer(bytes), use);
      co_return !ec;
    });
  }

  // Reads until `text` has arrived (in what has come since the last Take).
  bool ReadUntil(std::string_view text) {
    return Run([&]() -> net::awaitable<bool> {
      while (raw_.find(text) == std::string::npos) {
        char chunk[4096];
        auto [ec, n] = co_await stream_.async_read_some(net::buffer(chunk), use);
        raw_.append(chunk, n);
        if (ec) co_return raw_.find(text) != std::string::npos;
      }
      co_return true;
    });
  }
  std::string Take() { return std::exchange(raw_, {}); }

  // Reads until the service ends the connection (what came stays for Take); false when it is
  // still open after kStepLimit.
  bool ReadToEnd() {
    return Run([&]() -> net::awaitable<bool> {
      for (;;) {
        char chunk[4096];
        auto [ec, n] = co_await stream_.async_read_some(net::buffer(chunk), use);
        raw_.append(chunk, n);
        if (ec) co_return ec != beast::error::timeout;
      }
    });
  }

  // Sends `piece` up to `times` times, while the service takes it; how many went.
  size_t SendWhileTaken(const std::string& piece, size_t times) {
    size_t sent = 0;
    while (sent < times && Send(piece)) ++sent;
    return sent;
  }

  // One request and its whole answer; an answer with result 0 when the exchange failed.
  http::response<http::string_body> Exchange(http::request<http::string_body> request) {
    http::response<http::string_body> answer;
    request.prepare_payload();
    bool ok = Run([&]() -> net::awaitable<bool> {
      auto [wec, wn] = co_await http::async_write(stream_, request, use);
      if (wec) co_return false;
      http::response_parser<http::string_body> parser;
      if (request.method() == http::verb::head) parser.skip(true);
      auto [rec, rn] = co_await http::async_read(stream_, buffer_, parser, use);
      if (rec) co_return false;
      answer = parser.release();
      co_return true;
    });
    if (!ok) answer.result(0);
    return answer;
  }

 private:
  bool Run(std::function<net::awaitable<bool>()> step) {
    bool result = false;
    stream_.expires_after(kStepLimit);
    net::co_spawn(io_, step(), [&](std::exception_ptr, bool ok) { result = ok; });
    io_.restart();
    io_.run();
    return result;
  }

  net::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  std::string raw_;
};

http::request<http::string_body> Request(http::verb method, const std::string& target, const std::string& host,
                                         std::string body = {}) {
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, host);
  request.body() = std::move(body);
  return request;
}

// The streams the tunnel client relayed to `local_address`, counted by their first progress line.
size_t StreamsTo(const ChildProcess& client, const std::string& local_address) {
  std::istringstream out(client.Out());
  const std::string tail = " -> " + local_address;
  size_t count = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("proxing ", 0) == 0 && line.size() > tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      ++count;
  }
  return count;
}

class PublicEntryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestFolder("pravellix-public");
    cert_ = (dir_ / "service-cert.pem").string();
  }
  void TearDown() override {
    clients_.clear();
    service_.process.reset();
    std::filesystem::remove_all(dir_);
  }

  // The reference service with the built-in demo project, or with `projects` (--project values).
  void StartService(const std::vector<std::string>& projects = {}) {
    for (const std::string& project : projects) service_.extra_args.insert(service_.extra_args.end(), {"--project", project});
    ASSERT_TRUE(service_.Start(kServer, cert_, projects.empty() ? "http://127.0.0.1:1" : ""))
        << service_.process->Err();
  }

  // `pravellix tunnel address` for a project, connected.
  ChildProcess& StartClient(const std::string& address, const std::string& key = kApiKey,
                            const std::string& project = "1") {
    std::vector<std::string> env = {"PRAVELLIX_API_HOST=" + service_.api,
                                    "PRAVELLIX_TUNNEL_HOST=" + service_.tunnel, "SSL_CERT_FILE=" + cert_};
    clients_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{kClient, "-api-key", key, "-project", project, "tunnel", address}, env));
    ChildProcess& client = *clients_.back();
    EXPECT_TRUE(client.WaitForOutLine("ClientConnecting->ClientConnected", 60s)) << client.Out() << client.Err();
    return client;
  }

  std::string Host(const std::string& subdomain) const {
    return subdomain + ".localhost:" + service_.public_entry.substr(service_.public_entry.rfind(':') + 1);
  }

  std::filesystem::path dir_;
  std::string cert_;
  ReferenceService service_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

// Each event reaches the public client before the local service sends the next: the service
// sends event i only after the test has seen event i - 1 arrive.
TEST_F(PublicEntryEndToEnd, ServerSentEventsArriveOneByOne) {
  GatedService local;
  ASSERT_NO_FATAL_FAILURE(StartService());
  StartClient(local.Address());
  PublicConnection public_client(service_.public_entry);
  ASSERT_TRUE(public_client.Send("GET /events HTTP/1.1\r\nHost: " + Host("demo") + "\r\n\r\n"));
  for (int i = 0; i < GatedService::kEvents; ++i) {
    ASSERT_TRUE(public_client.ReadUntil(GatedService::Event(i)))
        << "event " << i << " did not arrive; got:\n"
        << public_client.Take();
    if (i == 0) EXPECT_EQ(public_client.Take().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    local.OpenGate();
  }
  EXPECT_TRUE(public_client.ReadUntil("0\r\n\r\n")) << public_client.Take();
}

// The same the other way: each piece of a chunked request body reaches the local service before
// the public client sends the next.
TEST_F(PublicEntryEndToEnd, RequestBodyPiecesArriveOneByOne) {
  GatedService local;
  ASSERT_NO_FATAL_FAILURE(StartService());
  StartClient(local.Address());
  PublicConnection public_client(service_.public_entry);
  ASSERT_TRUE(public_client.Send("POST /upload HTTP/1.1\r\nHost: " + Host("demo") +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    sent += piece;
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    ASSERT_TRUE(public_client.Send(size + piece + "\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return local.Received() == sent; }, kStepLimit))
        << "the local service has " << local.Received() << " instead of " << sent;
  }
  ASSERT_TRUE(public_client.Send("0\r\n\r\n"));
  EXPECT_TRUE(public_client.ReadUntil("\r\n\r\n" + sent)) << public_client.Take();
}

// Requests of a kept-alive public connection travel through one stream: the local service sees one
// connection carrying them all, each with its own forwarding headers.
TEST_F(PublicEntryEndToEnd, KeptAliveRequestsShareOneStream) {
  TestHttpServer local(
      [](const RecordedRequest& request) {
        CannedResponse answer;
        std::string text = request.method + " " + request.target + " " + request.body;
        if (request.method == "HEAD")
          answer.headers = {{"Content-Length", std::to_string(text.size())}};
        else
          answer.body = text;
        return answer;
      },
      nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ChildProcess& client = StartClient(local.HostPort());
  PublicConnection public_client(service_.public_entry);
  const std::vector<std::pair<http::verb, std::string>> requests = {
      {http::verb::get, ""}, {http::verb::post, "a body"}, {http::verb::head, ""},
      {http::verb::get, ""}, {http::verb::put, std::string(100000, 'b')}, {http::verb::get, ""}};
  for (size_t i = 0; i < requests.size(); ++i) {
    auto [method, body] = requests[i];
    auto request = Request(method, "/page/" + std::to_string(i), Host("demo"), body);
    request.set("X-Forwarded-For", "203.0.113." + std::to_string(i));
    request.set("X-Forwarded-Host", "evil.example");
    auto answer = public_client.Exchange(request);
    ASSERT_EQ(answer.result_int(), 200u) << "request " << i;
    if (method != http::verb::head)
      EXPECT_EQ(answer.body(), std::string(http::to_string(method)) + " /page/" + std::to_string(i) + " " + body);
  }
  EXPECT_EQ(local.ConnectionCount(), 1u);
  auto recorded = local.Requests();
  ASSERT_EQ(recorded.size(), requests.size());
  for (size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].Header("X-Forwarded-For"), "203.0.113." + std::to_string(i) + ", 127.0.0.1");
    EXPECT_EQ(recorded[i].Header("X-Forwarded-Host"), "127.0.0.1");
  }
  ASSERT_TRUE(WaitUntil([&] { return StreamsTo(client, local.HostPort()) >= 1; }, kStepLimit)) << client.Out();
  EXPECT_EQ(StreamsTo(client, local.HostPort()), 1u) << client.Out();
}

// A public connection that goes quiet lets its stream go, so that the tunnel client's local
// connection (and the client's graceful stop) do not wait for the public client to leave; its next
// request takes a fresh stream.
TEST_F(PublicEntryEndToEnd, AQuietConnectionLetsItsStreamGo) {
  TestHttpServer local(
      [](const RecordedRequest& request) {
        CannedResponse answer;
        answer.body = request.target;
        return answer;
      },
      nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  ChildProcess& client = StartClient(local.HostPort());
  PublicConnection public_client(service_.public_entry);
  EXPECT_EQ(public_client.Exchange(Request(http::verb::get, "/first", Host("demo"))).body(), "/first");
  EXPECT_TRUE(client.WaitForOutLine("^done proxing .* -> " + local.HostPort(), kStepLimit)) << client.Out();
  EXPECT_EQ(public_client.Exchange(Request(http::verb::get, "/second", Host("demo"))).body(), "/second");
  EXPECT_EQ(local.ConnectionCount(), 2u);
}

// A local service that ends its connection after each answer, saying so ("Connection: close") or
// not (an idle time limit that strikes just after the answer): the kept-alive public connection
// goes on, each request on a fresh stream, none answered 502.
class LocalConnectionEnds : public PublicEntryEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(LocalConnectionEnds, AfterEachAnswerTheNextRequestGetsAFreshStream) {
  const bool quietly = GetParam();
  TestHttpServer local(
      [quietly](const RecordedRequest& request) {
        CannedResponse answer;
        answer.body = request.target + " " + request.body;
        (quietly ? answer.quiet_close : answer.close) = true;
        return answer;
      },
      nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  StartClient(local.HostPort());
  PublicConnection public_client(service_.public_entry);
  for (int i = 0; i < 4; ++i) {
    std::string body = i % 2 == 1 ? "body " + std::to_string(i) : "";
    auto answer = public_client.Exchange(
        Request(i % 2 == 1 ? http::verb::post : http::verb::get, "/" + std::to_string(i), Host("demo"), body));
    ASSERT_EQ(answer.result_int(), 200u) << "request " << i;
    EXPECT_EQ(answer.body(), "/" + std::to_string(i) + " " + body);
    EXPECT_TRUE(answer.keep_alive());
  }
  EXPECT_EQ(local.ConnectionCount(), 4u);
}

INSTANTIATE_TEST_SUITE_P(SayingSoOrNot, LocalConnectionEnds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quietly" : "WithConnectionClose"; });

// A request for another project on the same public connection reaches that project's tunnel, and
// the next one for the first project goes back to the first.
TEST_F(PublicEntryEndToEnd, RequestsForAnotherTunnelOnOneConnection) {
  auto answering = [](std::string name) {
    return [name](const RecordedRequest& request) {
      CannedResponse answer;
      answer.body = name + " " + request.target;
      return answer;
    };
  };
  TestHttpServer first(answering("first"), nullptr);
  TestHttpServer second(answering("second"), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService({"id=1,key=first-key,identifier=first-identifier,subdomain=first",
                                        "id=2,key=second-key,identifier=second-identifier,subdomain=second"}));
  StartClient(first.HostPort(), "first-key", "1");
  StartClient(second.HostPort(), "second-key", "2");
  PublicConnection public_client(service_.public_entry);
  const std::vector<std::string> order = {"first", "second", "second", "first", "second"};
  for (size_t i = 0; i < order.size(); ++i) {
    auto answer = public_client.Exchange(Request(http::verb::get, "/" + std::to_string(i), Host(order[i])));
    ASSERT_EQ(answer.result_int(), 200u) << "request " << i;
    EXPECT_EQ(answer.body(), order[i] + " /" + std::to_string(i));
  }
  EXPECT_EQ(first.RequestCount(), 2u);
  EXPECT_EQ(second.RequestCount(), 3u);
}

// The local service that the framing tests relay to: it answers every request with its target.
CannedResponse EchoTarget(const RecordedRequest& request) {
  CannedResponse answer;
  answer.body = request.target + " " + request.body;
  return answer;
}

// A chunked request's trailer comes after the head has been forwarded: fields in it never join
// the head, so a public client cannot override the forwarding headers or the Host with them.
TEST_F(PublicEntryEndToEnd, TrailerFieldsStayOutOfTheForwardedHead) {
  TestHttpServer local(EchoTarget, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  StartClient(local.HostPort());
  PublicConnection public_client(service_.public_entry);
  ASSERT_TRUE(public_client.Send("POST /form HTTP/1.1\r\nHost: " + Host("demo") +
                                 "\r\nX-Forwarded-For: 198.51.100.7\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\nhello\r\n0\r\n"
                                 "X-Forwarded-For: 203.0.113.66\r\nX-Forwarded-Proto: https\r\n"
                                 "Host: evil.example\r\nX-Only-In-Trailer: yes\r\n\r\n"));
  ASSERT_TRUE(public_client.ReadUntil("/form hello")) << public_client.Take();
  auto recorded = local.Requests();
  ASSERT_EQ(recorded.size(), 1u);
  auto values = [&](std::string_view name) {
    std::vector<std::string> found;
    for (const auto& [header, value] : recorded[0].headers) {
      if (beast::iequals(header, name)) found.push_back(value);
    }
    return found;
  };
  using Values = std::vector<std::string>;
  EXPECT_EQ(values("X-Forwarded-For"), Values{"198.51.100.7, 127.0.0.1"});
  EXPECT_EQ(values("X-Forwarded-Proto"), Values{"http"});
  EXPECT_EQ(values("Host"), Values{Host("demo")});
  EXPECT_EQ(values("X-Only-In-Trailer"), Values{});
  EXPECT_EQ(recorded[0].body, "hello");
}

// A chunk size line or a trailer section that never ends is not gathered without end: the service
// stops taking it and ends the connection long before the sender is done.
TEST_F(PublicEntryEndToEnd, EndlessChunkFramingIsCut) {
  TestHttpServer local(EchoTarget, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  StartClient(local.HostPort());
  struct Case {
    const char* name;
    std::string start;  // behind the head; then 'a' without end
  } cases[] = {
      {"trailer", "5\r\nhello\r\n0\r\nX-Long: "},
      {"chunk extension", "5\r\nhello\r\n5;name="},
  };
  constexpr size_t kMiB = 1 << 20, kPieces = 64;
  for (const auto& c : cases) {
    PublicConnection public_client(service_.public_entry);
    ASSERT_TRUE(public_client.Send("POST /upload HTTP/1.1\r\nHost: " + Host("demo") +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start));
    const size_t sent = public_client.SendWhileTaken(std::string(kMiB, 'a'), kPieces);
    EXPECT_LT(sent, kPieces) << c.name << ": the service took all " << kPieces << " MiB";
    EXPECT_TRUE(public_client.ReadToEnd()) << c.name << ": the connection is still open";
  }
}

// A request whose framing could be read two ways (a final transfer coding other than chunked, or
// a Content-Length that is not one number) gets 400 and the connection ends: nothing of it, and
// nothing sent behind it, reaches the local service.
TEST_F(PublicEntryEndToEnd, RequestsWithUnclearFramingAreRefused) {
  TestHttpServer local(EchoTarget, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  StartClient(local.HostPort());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: " + Host("demo") + "\r\n\r\n";
  struct Case {
    std::string version;
    std::string framing;  // head lines
    std::string body;     // before the smuggled request
  } cases[] = {
      {"1.1", "Transfer-Encoding: gzip", ""},
      {"1.1", "Transfer-Encoding: xchunked", ""},
      {"1.1", "Transfer-Encoding: chunked, gzip", ""},
      {"1.1", "Transfer-Encoding: chunked, chunked", "0\r\n\r\n"},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip", ""},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked, chunked", "0\r\n\r\n"},
      {"1.0", "Transfer-Encoding: chunked", "0\r\n\r\n"},
      {"1.1", "Content-Length: 5, 5", "hello"},
      {"1.1", "Content-Length: 5\r\nContent-Length: 5", "hello"},
      {"1.1", "Content-Length: +5", "hello"},
      {"1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked", "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    PublicConnection public_client(service_.public_entry);
    ASSERT_TRUE(public_client.Send("POST /first HTTP/" + c.version + "\r\nHost: " + Host("demo") + "\r\n" +
                                   c.framing + "\r\n\r\n" + c.body + smuggled));
    EXPECT_TRUE(public_client.ReadToEnd()) << c.framing << ": the connection is still open";
    const std::string answer = public_client.Take();
    EXPECT_EQ(answer.substr(0, 13), "HTTP/" + c.version + " 400 ") << c.framing << "\n" << answer;
  }
  EXPECT_EQ(local.RequestCount(), 0u);

  // Framing with one reading passes: a chunked coding last, after another coding, and one length.
  PublicConnection public_client(service_.public_entry);
  ASSERT_TRUE(public_client.Send("POST /gzip HTTP/1.1\r\nHost: " + Host("demo") +
                                 "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                                 "POST /length HTTP/1.1\r\nHost: " +
                                 Host("demo") + "\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_TRUE(public_client.ReadUntil("/length hello")) << public_client.Take();
  EXPECT_EQ(local.RequestCount(), 2u);
}

// A request head that trickles in, a byte at a time, is cut 10 s after the connection's start:
// a client cannot hold a connection by never finishing its head.
TEST_F(PublicEntryEndToEnd, AHeadThatTricklesInIsCut) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  PublicConnection public_client(service_.public_entry);
  ASSERT_TRUE(public_client.Send("GET /slow HTTP/1.1\r\nHost: " + Host("demo") + "\r\nX-Slow: "));
  // 15 s of trickling, or less when the service has cut the connection.
  for (int i = 0; i < 30 && public_client.Send("a"); ++i) std::this_thread::sleep_for(500ms);
  public_client.Send("\r\n\r\n");
  EXPECT_TRUE(public_client.ReadToEnd()) << "the connection is still open";
  EXPECT_EQ(public_client.Take(), "") << "the head was answered";
}

}  // namespace
}  // namespace pravellix
