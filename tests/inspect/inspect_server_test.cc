// The inspector's web server in this process, on a loopback port, asked over plain sockets: what
// it serves and to how many at once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "inspect/inspect_client.h"
#include "inspect/inspect_server.h"
#include "inspect/inspected_tunnels.h"

namespace pravellix::inspect {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

class InspectServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  void Start(FeedLimits limits) {
    server_ = std::make_shared<InspectServer>(io_.get_executor(), tunnels_, "t0ken", limits);
    ASSERT_FALSE(server_->Listen(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)));
    port_ = server_->LocalEndpoint().port();
    server_->Start();
    loop_ = std::thread([this] { io_.run(); });
  }
  void Stop() {
    io_.stop();
    loop_.join();
  }

  // Exchanges in the store whose every event on the feed takes over 8 KiB (their paths).
  size_t AddLargeExchanges(size_t count) {
    size_t event_bytes = 0;
    OnLoop([&] {
      ExchangeStore& store = recorder_->Store();
      for (size_t i = 0; i < count; ++i) {
        auto x = store.Create(1, "127.0.0.1:3000", "127.0.0.1:9000");
        x->request.seen = x->request.parsed = true;
        x->request.head.method = "GET";
        x->request.head.target = "/" + std::string(8192, 'p');
        store.Changed(*x);
        event_bytes += 8192;
      }
    });
    return event_bytes;
  }

  // Runs `work` on the server's loop (the only thread that may touch the store) and waits for it.
  void OnLoop(std::function<void()> work) {
    std::promise<void> done;
    net::post(io_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  net::io_context io_;
  std::thread loop_;
  std::shared_ptr<InspectedTunnels> tunnels_ = std::make_shared<InspectedTunnels>();
  std::shared_ptr<TrafficRecorder> recorder_ = tunnels_->AddTunnel("default", "127.0.0.1:9");
  std::shared_ptr<InspectServer> server_;
  uint16_t port_ = 0;
};

TEST_F(InspectServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < kMaxInspectorConnections; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(held.back()->Get("/api/tunnel"), 200) << "connection " << i;
  }
  Client one_more(port_);
  EXPECT_EQ(one_more.Get("/api/tunnel"), 0);
  // A connection that ends makes room for the next.
  held.back()->Close();
  EXPECT_TRUE(Eventually([&] { return Client(port_).Get("/api/tunnel") == 200; }));
  // Those held all along are still served.
  EXPECT_EQ(held.front()->Get("/api/tunnel"), 200);
}

TEST_F(InspectServerTest, AFeedThatReadsNothingIsLetGoAtItsByteLimit) {
  Client feed(port_, /*receive_buffer=*/4096);
  ASSERT_TRUE(feed.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(feed.ReadUntil("event: tunnel"));  // subscribed; from now on it reads nothing
  // Several times what the queue and the socket's buffers hold.
  const size_t sent = AddLargeExchanges(200);
  size_t received = 0;
  EXPECT_TRUE(feed.ReadToEnd(received));
  EXPECT_LT(received, sent);
  EXPECT_EQ(Client(port_).Get("/api/tunnel"), 200);
}

// A feed whose queue may grow far, and whose writes may take only a moment.
class InspectServerShortWritesTest : public InspectServerTest {
 protected:
  void SetUp() override { Start(FeedLimits{.queued_bytes = 64 << 20, .write_limit = 200ms}); }
};

TEST_F(InspectServerShortWritesTest, AFeedWhoseWritesStallIsLetGoAtItsWriteLimit) {
  Client feed(port_, /*receive_buffer=*/4096);
  ASSERT_TRUE(feed.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(feed.ReadUntil("event: tunnel"));
  // More than the socket's buffers hold, far less than the queue may.
  const size_t sent = AddLargeExchanges(100);
  // Still reading nothing, it is let go: the feed stops listening to the store.
  EXPECT_TRUE(Eventually([&] {
    size_t listening = 1;
    OnLoop([&] { listening = recorder_->Store().Listeners(); });
    return listening == 0;
  }));
  size_t received = 0;
  EXPECT_TRUE(feed.ReadToEnd(received));
  EXPECT_LT(received, sent);
}

TEST_F(InspectServerTest, TheListFindsTextInPathsAndHeaderFields) {
  OnLoop([&] {
    ExchangeStore& store = recorder_->Store();
    auto add = [&](std::string target, HeaderFields request, HeaderFields response) {
      auto x = store.Create(1, "l", "r");
      x->request.parsed = x->response.parsed = true;
      x->request.head.target = std::move(target);
      x->request.head.fields = std::move(request);
      x->response.head.fields = std::move(response);
      store.Changed(*x);
    };
    add("/a", {{"Authorization", "Bearer Needle-7"}}, {});
    add("/needle-7/b", {}, {});
    add("/c", {{"Host", "app.example"}}, {{"X-Trace", "other one"}});
    // Found by neither its answer's status line nor its bodies, only by its target and fields.
    auto x = store.Create(1, "l", "r");
    x->request.parsed = x->response.parsed = true;
    x->request.head.target = "/d?q=%41";
    x->request.head.fields = {{"X-Name", "\xc3\x84rger"}};
    x->response.head.status = 418;
    x->response.head.reason = "Teapot Reason";
    store.AppendBody(*x, x->request.body, "request-body-text");
    store.AppendBody(*x, x->response.body, "answer-body-text");
    store.Changed(*x);
  });
  struct Case {
    const char* query;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {"", {1, 2, 3, 4}},
      {"?search=", {1, 2, 3, 4}},
      {"?search=NEEDLE-7", {1, 2}},
      {"?search=x-trace%3A+other", {3}},
      {"?search=x-trace%3a%20other", {3}},       // escapes in either letter case, %20 for a blank
      {"?search=bearer+needle", {1}},           // across the value's blank
      {"?search=authorization:+bearer", {1}},   // name, separator and value as one line
      {"?search=authorization%3Abearer", {}},   // the line has a blank after the colon
      {"?page=2&search=needle-7&x=1", {1, 2}},  // wherever it stands in the query
      {"?searching=needle-7", {1, 2, 3, 4}},    // another parameter is no search
      {"?search=app.example", {3}},
      {"?search=%2Fd%3Fq%3D%2541", {4}},        // the target as it came, its own escapes kept
      {"?search=%C3%84RGER", {4}},              // only ASCII letters are compared without case
      {"?search=%C3%A4rger", {}},
      {"?search=teapot", {}},                   // not the status line
      {"?search=body-text", {}},                // not the bodies
      {"?search=nowhere", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string body;
    ASSERT_EQ(Client(port_).Get(std::string("/api/exchanges") + c.query, &body), 200);
    std::vector<uint64_t> ids;
    const boost::json::value list = boost::json::parse(body);
    for (const auto& x : list.at("exchanges").as_array()) ids.push_back(x.at("id").to_number<uint64_t>());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(InspectServerTest, EachPathTakesItsOwnMethodAndNoOther) {
  OnLoop([&] {
    auto x = recorder_->Store().Create(1, "127.0.0.1:3000", "127.0.0.1:9000");
    x->request.seen = x->request.parsed = true;
    x->request.head.method = "GET";
    x->request.head.target = "/recorded";
    recorder_->Store().Changed(*x);
  });
  struct Case {
    const char* method;
    const char* target;
    const char* token;  // the replay token's header value, or null
    int status;
  };
  const Case cases[] = {
      {"GET", "/", nullptr, 200},
      {"HEAD", "/", nullptr, 200},
      {"POST", "/", nullptr, 405},
      {"GET", "/app.js?v=1", nullptr, 200},
      {"GET", "/metrics", nullptr, 200},
      {"POST", "/metrics", nullptr, 405},
      {"GET", "/api/tunnel", nullptr, 200},
      {"DELETE", "/api/tunnel", nullptr, 405},
      {"GET", "/api/exchanges?search=recorded", nullptr, 200},
      {"PUT", "/api/exchanges", nullptr, 405},
      {"GET", "/api/exchanges/1", nullptr, 200},
      {"HEAD", "/api/exchanges/1", nullptr, 200},
      {"POST", "/api/exchanges/1", nullptr, 405},
      {"GET", "/api/exchanges/99", nullptr, 404},
      {"POST", "/api/exchanges/99", nullptr, 405},
      {"GET", "/api/exchanges/x", nullptr, 404},
      {"POST", "/api/exchanges/x", nullptr, 404},
      {"GET", "/api/exchanges/1x", nullptr, 404},
      {"GET", "/api/exchanges/-1", nullptr, 404},
      {"GET", "/api/exchanges/", nullptr, 404},
      {"GET", "/api/exchanges/1/", nullptr, 404},
      {"GET", "/api/exchanges/1/other", nullptr, 404},
      {"GET", "/api/exchanges/99999999999999999999999", nullptr, 404},
      {"GET", "/api/exchanges/1/replay", nullptr, 405},
      {"POST", "/api/exchanges/1/replay", nullptr, 403},
      {"POST", "/api/exchanges/1/replay", "wrong", 403},
      {"POST", "/api/exchanges/1/replay", "t0ken", 409},  // not recorded whole
      {"POST", "/api/exchanges/99/replay", "t0ken", 404},
      {"GET", "/nothing", nullptr, 404},
      {"HEAD", "/api/events", nullptr, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client client(port_);
    std::string request = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.token) request += std::string(kTokenHeader) + ": " + c.token + "\r\n";
    ASSERT_TRUE(client.Send(request + "\r\n"));
    const std::string answer = std::string_view(c.method) == "HEAD" ? client.Head() : client.Answer();
    ASSERT_GT(answer.size(), 12u);
    EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << answer.substr(0, answer.find("\r\n"));
    if (c.status == 405) {
      EXPECT_NE(answer.find("\r\n\r\nMethod Not Allowed\n"), std::string::npos) << answer;
    }
  }
}

// Every route of the inspector, as a request line and the headers it needs besides Host.
struct Route {
  const char* method;
  const char* target;
  std::string headers;  // whole lines, each ending in CR LF
};

std::vector<Route> EveryRoute() {
  const std::string token = "X-Inspector-Token: t0ken\r\n";
  return {
      {"GET", "/", ""},
      {"GET", "/index.html", ""},
      {"GET", "/app.js", ""},
      {"GET", "/app.css", ""},
      {"GET", "/metrics", ""},
      {"GET", "/api/tunnel", ""},
      {"GET", "/api/exchanges", ""},
      {"GET", "/api/exchanges?search=secret", ""},
      {"GET", "/api/exchanges/1", ""},
      {"POST", "/api/exchanges/1/replay", token + "Content-Length: 0\r\n"},
      {"GET", "/api/events", ""},
      {"GET", "/no/such/page", ""},
  };
}

class InspectServerRoutesTest : public InspectServerTest {
 protected:
  void SetUp() override {
    InspectServerTest::SetUp();
    OnLoop([&] {
      auto x = recorder_->Store().Create(1, "127.0.0.1:9", "127.0.0.1:4000", "default");
      x->request.seen = x->request.parsed = true;
      x->request.head.method = "GET";
      x->request.head.target = "/private";
      x->request.head.fields = {{"Authorization", "Bearer secret-of-the-user"}};
      x->request.body.ended = true;
      recorder_->Store().Changed(*x);
    });
  }
  void TearDown() override {
    // A live feed whose reader has gone notices at its next write: changes are made until every
    // feed has let go, so that none is left suspended when the loop stops.
    EXPECT_TRUE(Eventually([&] {
      size_t listening = 1;
      OnLoop([&] {
        ExchangeStore& store = recorder_->Store();
        if (auto x = store.Find(1)) store.Changed(*x);
        listening = store.Listeners();
      });
      return listening == 0;
    }));
    InspectServerTest::TearDown();
  }

  // The answer to `route` with `host_line` (a whole "Host: ..." line, or "" for none) and `extra`
  // header lines; a live feed's answer is its head alone.
  std::string AskRoute(Client& client, const Route& route, const std::string& host_line,
                       const std::string& extra = "") {
    return client.Ask(std::string(route.method) + " " + route.target + " HTTP/1.1\r\n" + host_line + route.headers +
                      extra + "\r\n");
  }
};

// The Host check comes before every route: a request that names any other host (a page whose name
// was pointed at 127.0.0.1) or none gets 403 and nothing of what the route would show, and the
// connection ends with it.
TEST_F(InspectServerRoutesTest, ForeignHostsGetNothingFromAnyRoute) {
  const char* foreign[] = {"Host: evil.example\r\n", "Host: evil.example:4040\r\n",
                           "Host: 127.0.0.1.nip.io:4040\r\n", "Host: localhost.evil.example\r\n", ""};
  for (const Route& route : EveryRoute()) {
    for (const char* host : foreign) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " with '" + host + "'");
      Client client(port_);
      const std::string answer = AskRoute(client, route, host);
      EXPECT_EQ(StatusOf(answer), 403) << answer;
      EXPECT_EQ(BodyOf(answer),
                "Forbidden: the inspector answers requests for localhost and loopback addresses only\n");
      EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
      EXPECT_TRUE(client.Ended()) << "the connection stayed open for another try";
    }
  }
  // The same routes for the loopback names: served (a route that does not exist: 404).
  for (const Route& route : EveryRoute()) {
    for (const char* host : {"Host: localhost:4040\r\n", "Host: 127.0.0.1\r\n", "Host: [::1]:4040\r\n"}) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " with '" + host + "'");
      Client client(port_);
      const int status = StatusOf(AskRoute(client, route, host));
      EXPECT_EQ(status, std::string_view(route.target) == "/no/such/page" ? 404 : 200);
    }
  }
}

// No answer carries a CORS header, whatever it answers and whoever asks (a page of another origin
// sends Origin, and a preflight before a POST with a token): a browser then shows no other origin
// anything, and sends no replay with a token for it.
TEST_F(InspectServerRoutesTest, NoAnswerCarriesCorsHeaders) {
  const std::string origin = "Origin: https://evil.example\r\n";
  std::vector<std::pair<Route, std::string>> asked;  // route and Host line
  for (const Route& route : EveryRoute()) {
    asked.push_back({route, "Host: localhost:4040\r\n"});
    asked.push_back({route, "Host: evil.example\r\n"});
  }
  const std::string preflight_headers =
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-inspector-token\r\n";
  for (const char* target : {"/api/exchanges/1/replay", "/api/exchanges", "/metrics", "/"})
    asked.push_back({Route{"OPTIONS", target, preflight_headers}, "Host: localhost:4040\r\n"});
  asked.push_back({Route{"POST", "/api/exchanges/1/replay", "Content-Length: 0\r\n"}, "Host: localhost\r\n"});
  asked.push_back({Route{"DELETE", "/api/exchanges/1", ""}, "Host: localhost\r\n"});
  for (const auto& [route, host] : asked) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target + " with '" + host + "'");
    Client client(port_);
    const std::string answer = AskRoute(client, route, host, origin);
    ASSERT_GT(StatusOf(answer), 0) << "no answer";
    std::string head = HeadOf(answer);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(head.find("\r\naccess-control-"), std::string::npos) << HeadOf(answer);
    EXPECT_EQ(head.find("\r\nvary: origin"), std::string::npos) << HeadOf(answer);
  }
}

// /metrics shows every counter and the state as they are, each series in its family with its type.
TEST_F(InspectServerTest, MetricsShowEveryCounterAndTheState) {
  size_t exchanges = 0, preview_bytes = 0, kept_bytes = 0;
  OnLoop([&] {
    TrafficCounters& c = recorder_->Counters();
    c.streams_http = 101;
    c.streams_tcp = 102;
    c.streams_websocket = 103;
    c.bytes_to_local = 1000004;
    c.bytes_from_local = 1000005;
    c.local_dial_failures = 106;
    c.reconnects = 107;
    c.refresh_failures = 108;
    recorder_->StateChanged(tunnel::ClientState::ClientDisconnected);
    ExchangeStore& store = recorder_->Store();
    for (int i = 0; i < 3; ++i) {
      auto x = store.Create(1, "127.0.0.1:9", "127.0.0.1:4000");
      x->request.seen = x->request.parsed = true;
      x->request.head.target = "/" + std::to_string(i);
      store.AppendBody(*x, x->response.body, std::string(1000 + i, 'b'));
      store.Changed(*x);
    }
    exchanges = store.All().size();
    preview_bytes = store.PreviewBytes();
    kept_bytes = store.KeptBytes();
  });
  ASSERT_EQ(exchanges, 3u);
  ASSERT_EQ(preview_bytes, 3003u);
  ASSERT_GT(kept_bytes, preview_bytes);

  Client client(port_);
  const std::string answer = client.Ask("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(HeadOf(answer).find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << HeadOf(answer);
  const std::string body = BodyOf(answer);
  std::vector<std::string> lines;
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find('\n', at);
    lines.push_back(body.substr(at, end - at));
    at = end == std::string::npos ? body.size() : end + 1;
  }

  struct Family {
    std::string name, type;
    std::vector<std::string> samples;  // whole lines
  };
  auto state = [](const char* name, int value) {
    return fmt::format("pravellix_tunnel_state{{tunnel=\"default\",state=\"{}\"}} {}", name, value);
  };
  const std::vector<Family> families = {
      {"pravellix_streams_forwarded_total",
       "counter",
       {"pravellix_streams_forwarded_total{tunnel=\"default\",protocol=\"http\"} 101",
        "pravellix_streams_forwarded_total{tunnel=\"default\",protocol=\"tcp\"} 102",
        "pravellix_streams_forwarded_total{tunnel=\"default\",protocol=\"websocket\"} 103"}},
      {"pravellix_forwarded_bytes_total",
       "counter",
       {"pravellix_forwarded_bytes_total{tunnel=\"default\",direction=\"to_local\"} 1000004",
        "pravellix_forwarded_bytes_total{tunnel=\"default\",direction=\"from_local\"} 1000005"}},
      {"pravellix_local_dial_failures_total",
       "counter",
       {"pravellix_local_dial_failures_total{tunnel=\"default\"} 106"}},
      {"pravellix_reconnects_total", "counter", {"pravellix_reconnects_total{tunnel=\"default\"} 107"}},
      {"pravellix_registration_refresh_failures_total",
       "counter",
       {"pravellix_registration_refresh_failures_total{tunnel=\"default\"} 108"}},
      {"pravellix_tunnel_state",
       "gauge",
       {state("ClientUnknown", 0), state("ClientStarted", 0), state("ClientConnecting", 0),
        state("ClientConnected", 0), state("ClientDisconnected", 1), state("ClientClosed", 0)}},
      {"pravellix_inspector_exchanges", "gauge", {"pravellix_inspector_exchanges 3"}},
      {"pravellix_inspector_preview_bytes", "gauge", {"pravellix_inspector_preview_bytes 3003"}},
      {"pravellix_inspector_kept_bytes", "gauge", {fmt::format("pravellix_inspector_kept_bytes {}", kept_bytes)}},
  };
  // Each family: its HELP line, its TYPE line, then its samples in that order.
  std::vector<std::string> expected_order;
  size_t samples = 0;
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    auto help = std::find_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind("# HELP " + f.name + " ", 0) == 0; });
    ASSERT_NE(help, lines.end()) << body;
    EXPECT_GT(help->size(), ("# HELP " + f.name + " ").size()) << "a HELP line without its text";
    ASSERT_NE(help + 1, lines.end());
    EXPECT_EQ(*(help + 1), "# TYPE " + f.name + " " + f.type);
    for (size_t i = 0; i < f.samples.size(); ++i) {
      ASSERT_LT(help + 2 + static_cast<long>(i), lines.end()) << body;
      EXPECT_EQ(*(help + 2 + static_cast<long>(i)), f.samples[i]) << body;
    }
    samples += f.samples.size();
  }
  // Nothing else: no series that is not named above, and the text ends with a line end.
  size_t sample_lines = 0;
  for (const auto& l : lines) sample_lines += !l.empty() && l[0] != '#';
  EXPECT_EQ(sample_lines, samples) << body;
  EXPECT_EQ(body.back(), '\n');
}

}  // namespace
}  // namespace pravellix::inspect
