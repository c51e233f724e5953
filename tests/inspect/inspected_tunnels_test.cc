// One inspector for several tunnels, asked over real sockets: each exchange names its tunnel and
// the list filters by it, the tunnel view and /metrics show every running tunnel on its own, and
// tunnels come, go and come back under their names while it runs. Exchanges are recorded through
// the hooks the tunnel's relay calls; replays reach real local services on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>
#include <fmt/format.h>

#include <cctype>
#include <future>
#include <map>
#include <thread>

#include "inspect/inspect_client.h"
#include "inspect/inspect_server.h"
#include "inspect/inspected_tunnels.h"
#include "support/test_http_server.h"

namespace pravellix::inspect {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;
using pravellix::testing::CannedResponse;
using pravellix::testing::RecordedRequest;
using pravellix::testing::TestHttpServer;
using tunnel::ClientState;

// A name with each character that a label value escapes (quote, backslash, line end) and that a
// query must escape; it sorts before "web".
const std::string kOddName = "api \"v2\"\\\nx";

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One HTTP stream through `recorder`, as the tunnel's relay reports it: the request's bytes, the
// answer's, then how each direction ended.
void Relay(TrafficRecorder& recorder, const std::string& request, const std::string& answer = kOk) {
  tunnel::ControlMessage message;
  message.Protocol = tunnel::kProtocolHTTP;
  auto tap = recorder.OpenStream(message, "127.0.0.1:1", "127.0.0.1:2");
  tap->FromRemote()->Observe(request.data(), request.size());
  tap->FromLocal()->Observe(answer.data(), answer.size());
  tap->DirectionEnded(false, Error{});
  tap->DirectionEnded(true, Error("use of closed connection"));
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// Every byte but letters and digits percent-escaped, as a browser's encodeURIComponent does.
std::string QueryEscaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += std::isalnum(c) ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
  return out;
}

// A local service that answers every request with `text`.
std::unique_ptr<TestHttpServer> ServiceSaying(std::string text) {
  return std::make_unique<TestHttpServer>(
      [text](const RecordedRequest&) {
        CannedResponse answer;
        answer.body = text;
        return answer;
      },
      nullptr);
}

class InspectedTunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<InspectServer>(io_.get_executor(), tunnels_, "t0ken");
    ASSERT_FALSE(server_->Listen(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)));
    port_ = server_->LocalEndpoint().port();
    server_->Start();
    loop_ = std::thread([this] { io_.run(); });
    OnLoop([&] {
      web_ = tunnels_->AddTunnel("web", web_service_->HostPort());
      api_ = tunnels_->AddTunnel(kOddName, api_service_->HostPort());
    });
  }

  void TearDown() override {
    if (!loop_.joinable()) return;  // set up only in part
    // A live feed whose reader has gone notices at its next write: tunnels come and go until
    // every feed has let go, so that none is left suspended when the loop stops.
    EXPECT_TRUE(Eventually([&] {
      size_t listening = 0;
      OnLoop([&] {
        tunnels_->AddTunnel("poke", "127.0.0.1:9");
        tunnels_->RemoveTunnel("poke");
        listening = tunnels_->Listeners() + tunnels_->Store().Listeners();
      });
      return listening == 0;
    }));
    io_.stop();
    loop_.join();
  }

  // Runs `work` on the inspector's loop (the only thread that may touch it) and waits for it.
  void OnLoop(const std::function<void()>& work) {
    std::promise<void> done;
    net::post(io_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  json::value GetJson(const std::string& target) {
    std::string body;
    EXPECT_EQ(Client(port_).Get(target, &body), 200) << target;
    return json::parse(body);
  }

  std::string Metrics() {
    std::string body;
    EXPECT_EQ(Client(port_).Get("/metrics", &body), 200);
    return body;
  }

  // The ids of the exchanges listed for `query`, and each one's tunnel.
  std::map<uint64_t, std::string> Listed(const std::string& query) {
    std::map<uint64_t, std::string> listed;
    const json::value list = GetJson("/api/exchanges" + query);
    for (const auto& x : list.at("exchanges").as_array())
      listed[x.at("id").to_number<uint64_t>()] = json::value_to<std::string>(x.at("tunnel"));
    return listed;
  }

  // The running tunnels as the view lists them: name and local address.
  std::vector<std::pair<std::string, std::string>> Running() {
    std::vector<std::pair<std::string, std::string>> running;
    const json::value view = GetJson("/api/tunnel");
    for (const auto& t : view.at("tunnels").as_array()) {
      running.emplace_back(json::value_to<std::string>(t.at("name")),
                           json::value_to<std::string>(t.at("localAddr")));
    }
    return running;
  }

  // The answer to a replay of exchange `id`, asked as the page asks.
  std::string Replay(uint64_t id) {
    return Client(port_).Ask(fmt::format(
        "POST /api/exchanges/{}/replay HTTP/1.1\r\nHost: 127.0.0.1\r\n{}: t0ken\r\nContent-Length: 0\r\n\r\n", id,
        kTokenHeader));
  }

  std::unique_ptr<TestHttpServer> web_service_ = ServiceSaying("from web");
  std::unique_ptr<TestHttpServer> api_service_ = ServiceSaying("from api");
  net::io_context io_;
  std::thread loop_;
  std::shared_ptr<InspectedTunnels> tunnels_ = std::make_shared<InspectedTunnels>();
  std::shared_ptr<InspectServer> server_;
  uint16_t port_ = 0;
  std::shared_ptr<TrafficRecorder> web_, api_;
};

TEST_F(InspectedTunnelsTest, EachExchangeNamesItsTunnelAndTheListFiltersByIt) {
  OnLoop([&] {
    Relay(*web_, Get("/w1"));
    Relay(*api_, Get("/a1"));
    Relay(*web_, Get("/w2"));
  });
  const std::map<uint64_t, std::string> names = {{1, "web"}, {2, kOddName}, {3, "web"}};
  struct Case {
    std::string query;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {"", {1, 2, 3}},
      {"?tunnel=", {1, 2, 3}},
      {"?tunnel=web", {1, 3}},
      {"?tunnel=" + QueryEscaped(kOddName), {2}},
      {"?tunnel=WEB", {}},  // a name is the name as it is
      {"?tunnel=we", {}},   // and the whole of it
      {"?tunnel=nowhere", {}},
      {"?search=w2&tunnel=web", {3}},  // with the search, wherever each stands
      {"?tunnel=web&search=a1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::map<uint64_t, std::string> expected;
    for (uint64_t id : c.ids) expected[id] = names.at(id);
    EXPECT_EQ(Listed(c.query), expected);
  }
  // The detail names it too.
  EXPECT_EQ(json::value_to<std::string>(GetJson("/api/exchanges/2").at("tunnel")), kOddName);
  EXPECT_EQ(GetJson("/api/exchanges/3").at("tunnel"), "web");
}

TEST_F(InspectedTunnelsTest, TheTunnelViewShowsEveryRunningTunnel) {
  OnLoop([&] {
    web_->SetRegistration("websub", "websub.example");
    api_->SetRegistration("apisub", "apisub.example");
  });
  // Taken together, the tunnels are in the state of the first one (by name) that is not
  // connected; the odd name comes first.
  struct Case {
    ClientState web, api;
    const char* state;
  };
  const Case cases[] = {
      {ClientState::ClientConnected, ClientState::ClientConnected, "ClientConnected"},
      {ClientState::ClientConnected, ClientState::ClientDisconnected, "ClientDisconnected"},
      {ClientState::ClientConnecting, ClientState::ClientConnected, "ClientConnecting"},
      {ClientState::ClientConnecting, ClientState::ClientStarted, "ClientStarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    OnLoop([&] {
      web_->StateChanged(c.web);
      api_->StateChanged(c.api);
    });
    const json::value view = GetJson("/api/tunnel");
    EXPECT_EQ(view.at("state"), c.state);
    EXPECT_EQ(view.at("subdomain"), "");  // no one tunnel's
    EXPECT_EQ(view.at("hostname"), "");
    const json::array expected = {
        json::object{{"state", tunnel::ClientStateName(c.api)},
                     {"subdomain", "apisub"},
                     {"hostname", "apisub.example"},
                     {"name", kOddName},
                     {"localAddr", api_service_->HostPort()}},
        json::object{{"state", tunnel::ClientStateName(c.web)},
                     {"subdomain", "websub"},
                     {"hostname", "websub.example"},
                     {"name", "web"},
                     {"localAddr", web_service_->HostPort()}},
    };
    EXPECT_EQ(view.at("tunnels"), expected) << json::serialize(view);
    // The list carries the same view.
    EXPECT_EQ(GetJson("/api/exchanges").at("tunnel"), view);
  }
  // One tunnel: the fields are its own, as they were before there could be several.
  OnLoop([&] { tunnels_->RemoveTunnel(kOddName); });
  const json::value one = GetJson("/api/tunnel");
  EXPECT_EQ(one.at("state"), "ClientConnecting");
  EXPECT_EQ(one.at("subdomain"), "websub");
  EXPECT_EQ(one.at("hostname"), "websub.example");
  OnLoop([&] { tunnels_->RemoveTunnel("web"); });
  const json::value none = GetJson("/api/tunnel");
  EXPECT_EQ(none.at("state"), "ClientUnknown");
  EXPECT_EQ(none.at("tunnels"), json::array());
}

TEST_F(InspectedTunnelsTest, MetricsGiveEachTunnelItsOwnSeries) {
  size_t kept_bytes = 0;
  OnLoop([&] {
    web_->Counters() = {11, 12, 13, 14, 15, 16, 17, 18};
    api_->Counters() = {21, 22, 23, 24, 25, 26, 27, 28};
    web_->StateChanged(ClientState::ClientConnected);
    api_->StateChanged(ClientState::ClientDisconnected);
    Relay(*web_, Get("/counted"));
    kept_bytes = tunnels_->Store().KeptBytes();
  });
  // The exposition's escapes of the odd name: \" for a quote, \\ for a backslash, \n for a line end.
  const std::string api = R"(tunnel="api \"v2\"\\\nx")";
  const std::string web = R"(tunnel="web")";
  std::string expected;
  auto family = [&](const char* name, const char* type, const char* help) {
    expected += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  auto line = [&](const char* name, const std::string& label, const std::string& more, uint64_t value) {
    expected += fmt::format("{}{{{}{}}} {}\n", name, label, more, value);
  };
  family("pravellix_streams_forwarded_total", "counter", "Streams forwarded to the local service, by protocol.");
  line("pravellix_streams_forwarded_total", api, R"(,protocol="http")", 21);
  line("pravellix_streams_forwarded_total", api, R"(,protocol="tcp")", 22);
  line("pravellix_streams_forwarded_total", api, R"(,protocol="websocket")", 23);
  line("pravellix_streams_forwarded_total", web, R"(,protocol="http")", 12);  // with the stream above
  line("pravellix_streams_forwarded_total", web, R"(,protocol="tcp")", 12);
  line("pravellix_streams_forwarded_total", web, R"(,protocol="websocket")", 13);
  const uint64_t web_in = Get("/counted").size(), web_out = kOk.size();
  family("pravellix_forwarded_bytes_total", "counter", "Bytes relayed, by direction.");
  line("pravellix_forwarded_bytes_total", api, R"(,direction="to_local")", 24);
  line("pravellix_forwarded_bytes_total", api, R"(,direction="from_local")", 25);
  line("pravellix_forwarded_bytes_total", web, R"(,direction="to_local")", 14 + web_in);
  line("pravellix_forwarded_bytes_total", web, R"(,direction="from_local")", 15 + web_out);
  family("pravellix_local_dial_failures_total", "counter", "Connections to the local service that failed.");
  line("pravellix_local_dial_failures_total", api, "", 26);
  line("pravellix_local_dial_failures_total", web, "", 16);
  family("pravellix_reconnects_total", "counter", "Connection attempts to the tunnel server after the first.");
  line("pravellix_reconnects_total", api, "", 27);
  line("pravellix_reconnects_total", web, "", 17);
  family("pravellix_registration_refresh_failures_total", "counter",
         "Registration updates at the service that failed.");
  line("pravellix_registration_refresh_failures_total", api, "", 28);
  line("pravellix_registration_refresh_failures_total", web, "", 18);
  family("pravellix_tunnel_state", "gauge", "The tunnel client's current state (1 for the current one).");
  for (const auto& [label, current] :
       {std::pair{api, ClientState::ClientDisconnected}, std::pair{web, ClientState::ClientConnected}}) {
    for (uint32_t s = 0; s <= static_cast<uint32_t>(ClientState::ClientClosed); ++s) {
      const auto state = static_cast<ClientState>(s);
      line("pravellix_tunnel_state", label, fmt::format(R"(,state="{}")", tunnel::ClientStateName(state)),
           state == current ? 1 : 0);
    }
  }
  // What the inspector itself holds belongs to no tunnel.
  family("pravellix_inspector_exchanges", "gauge", "Exchanges the inspector holds.");
  expected += "pravellix_inspector_exchanges 1\n";
  family("pravellix_inspector_preview_bytes", "gauge", "Bytes of body previews the inspector holds.");
  expected += "pravellix_inspector_preview_bytes 2\n";
  family("pravellix_inspector_kept_bytes", "gauge",
         "Bytes the inspector holds for its exchanges: heads, fields, previews, decodings.");
  expected += fmt::format("pravellix_inspector_kept_bytes {}\n", kept_bytes);
  EXPECT_EQ(Metrics(), expected);
}

TEST_F(InspectedTunnelsTest, ARemovedTunnelLeavesTheListAndMetricsWhileItsExchangesStay) {
  OnLoop([&] {
    Relay(*web_, Get("/of-web"));
    Relay(*api_, Get("/of-api"));
    tunnels_->RemoveTunnel("web");
  });
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, std::string>>{{kOddName, api_service_->HostPort()}}));
  const std::string metrics = Metrics();
  EXPECT_EQ(metrics.find(R"(tunnel="web")"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find(R"(pravellix_streams_forwarded_total{tunnel="api \"v2\"\\\nx",protocol="http"} 1)"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("pravellix_inspector_exchanges 2\n"), std::string::npos) << metrics;
  EXPECT_EQ(Listed(""), (std::map<uint64_t, std::string>{{1, "web"}, {2, kOddName}}));
  EXPECT_EQ(Listed("?tunnel=web"), (std::map<uint64_t, std::string>{{1, "web"}}));

  // Its replay is refused: no other service is the one it was meant for.
  const std::string refused = Replay(1);
  EXPECT_EQ(StatusOf(refused), 409) << refused;
  EXPECT_EQ(BodyOf(refused), "This request cannot be replayed: its tunnel \"web\" is not running\n");
  EXPECT_EQ(web_service_->RequestCount(), 0u);
  EXPECT_EQ(api_service_->RequestCount(), 0u);
  // The other tunnel's replay goes to its own service.
  const std::string replayed = Replay(2);
  ASSERT_EQ(StatusOf(replayed), 200) << replayed;
  const json::value result = json::parse(BodyOf(replayed));
  EXPECT_EQ(result.at("ok"), true) << BodyOf(replayed);
  EXPECT_EQ(result.at("body").at("text"), "from api");
  EXPECT_EQ(api_service_->RequestCount(), 1u);

  // The run that was taken off the list may still report while it closes: it changes no view and
  // brings nothing back; a stream it still forwards is recorded under its name.
  OnLoop([&] {
    web_->StateChanged(ClientState::ClientClosed);
    web_->SetRegistration("late", "late.example");
    Relay(*web_, Get("/late"));
    tunnels_->RemoveTunnel("web");  // once more: nothing to do
  });
  EXPECT_EQ(Running().size(), 1u);
  EXPECT_EQ(Metrics().find(R"(tunnel="web")"), std::string::npos);
  EXPECT_EQ(Listed("?tunnel=web"), (std::map<uint64_t, std::string>{{1, "web"}, {3, "web"}}));
}

TEST_F(InspectedTunnelsTest, AddingANameAgainKeepsItsCountersAndTakesItsNewAddress) {
  auto moved_service = ServiceSaying("from the moved web");
  std::shared_ptr<TrafficRecorder> again;
  OnLoop([&] {
    Relay(*web_, Get("/before"));
    web_->StateChanged(ClientState::ClientConnecting);
    web_->StateChanged(ClientState::ClientConnected);
    web_->SetRegistration("websub", "websub.example");
    again = tunnels_->AddTunnel("web", moved_service->HostPort());
    Relay(*again, Get("/after"));
    // The new run's first attempt is no reconnect; the run before ends late.
    again->StateChanged(ClientState::ClientConnecting);
    again->StateChanged(ClientState::ClientConnected);
    web_->StateChanged(ClientState::ClientClosed);
    web_->SetRegistration("stale", "stale.example");
  });
  EXPECT_EQ(Running(), (std::vector<std::pair<std::string, std::string>>{
                           {kOddName, api_service_->HostPort()}, {"web", moved_service->HostPort()}}));
  const std::string metrics = Metrics();
  EXPECT_NE(metrics.find("pravellix_streams_forwarded_total{tunnel=\"web\",protocol=\"http\"} 2\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("pravellix_reconnects_total{tunnel=\"web\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("pravellix_tunnel_state{tunnel=\"web\",state=\"ClientConnected\"} 1\n"),
            std::string::npos)
      << metrics;
  // One series per tunnel, however often it was added.
  size_t lines = 0;
  for (size_t at = metrics.find("{tunnel=\"web\",protocol=\"http\"}"); at != std::string::npos;
       at = metrics.find("{tunnel=\"web\",protocol=\"http\"}", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  const json::value view = GetJson("/api/tunnel").at("tunnels").at(1);
  EXPECT_EQ(view.at("state"), "ClientConnected");
  EXPECT_EQ(view.at("subdomain"), "websub");

  // A request recorded before the restart is replayed to the address the tunnel has now.
  const std::string replayed = Replay(1);
  ASSERT_EQ(StatusOf(replayed), 200) << replayed;
  EXPECT_EQ(json::parse(BodyOf(replayed)).at("body").at("text"), "from the moved web");
  EXPECT_EQ(moved_service->RequestCount(), 1u);
  EXPECT_EQ(web_service_->RequestCount(), 0u);
  EXPECT_EQ(Listed("?tunnel=web"), (std::map<uint64_t, std::string>{{1, "web"}, {2, "web"}}));
}

// One event of the live feed: its name and its data.
struct Event {
  std::string name;
  json::value data;
};

// The next event on `feed` (its head already read), skipping the retry advice and heartbeats;
// none when no event has come within 30 s.
Event NextEvent(Client& feed) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string block = feed.TakeThrough("\n\n");
    if (block.empty()) return {};
    if (block.rfind("event: ", 0) != 0) continue;
    const size_t data = block.find("\ndata: ");
    if (data == std::string::npos) return {};
    return {block.substr(7, data - 7), json::parse(block.substr(data + 7))};
  }
  return {};
}

// The names in a "tunnel" event's list of running tunnels.
std::vector<std::string> NamesIn(const json::value& data) {
  std::vector<std::string> names;
  for (const auto& t : data.at("tunnels").as_array()) names.push_back(json::value_to<std::string>(t.at("name")));
  return names;
}

TEST_F(InspectedTunnelsTest, TheFeedNamesTheTunnelOfEachEvent) {
  Client feed(port_);
  ASSERT_TRUE(feed.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_NE(feed.Head(), "");
  Event first = NextEvent(feed);
  ASSERT_EQ(first.name, "tunnel");
  EXPECT_FALSE(first.data.as_object().contains("name"));  // no one tunnel's news
  EXPECT_EQ(NamesIn(first.data), (std::vector<std::string>{kOddName, "web"}));

  std::shared_ptr<TrafficRecorder> late;
  OnLoop([&] { late = tunnels_->AddTunnel("late", "127.0.0.1:9"); });
  Event came = NextEvent(feed);
  EXPECT_EQ(came.name, "tunnel");
  EXPECT_EQ(came.data.at("name"), "late");
  EXPECT_EQ(NamesIn(came.data), (std::vector<std::string>{kOddName, "late", "web"}));

  OnLoop([&] { late->StateChanged(ClientState::ClientConnected); });
  Event changed = NextEvent(feed);
  EXPECT_EQ(changed.name, "tunnel");
  EXPECT_EQ(changed.data.at("name"), "late");
  EXPECT_EQ(changed.data.at("tunnels").at(1).at("state"), "ClientConnected");

  OnLoop([&] { Relay(*late, Get("/from-late")); });
  Event exchange = NextEvent(feed);
  EXPECT_EQ(exchange.name, "exchange");
  EXPECT_EQ(exchange.data.at("tunnel"), "late");
  EXPECT_EQ(exchange.data.at("path"), "/from-late");

  OnLoop([&] { tunnels_->RemoveTunnel("late"); });
  Event gone = NextEvent(feed);
  while (gone.name == "exchange") gone = NextEvent(feed);  // the exchange's later news
  ASSERT_EQ(gone.name, "tunnel");
  EXPECT_EQ(gone.data.at("name"), "late");
  EXPECT_EQ(NamesIn(gone.data), (std::vector<std::string>{kOddName, "web"}));
}

}  // namespace
}  // namespace pravellix::inspect
