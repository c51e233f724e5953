// The traffic inspector with the real executables: requests through the tunnel show up in the
// inspector's API with their fields, a replay reaches the local service again, and the checks that
// keep it private hold (its own user only, Host header, token, loopback-only address).
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <thread>

#include "e2e_support.h"
#include "local_service.h"
#include "support/closed_port.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/public_fetch.h"
#include "support/reference_service.h"

namespace pravellix {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FetchPublic;
using testing::LocalService;
using testing::ReferenceService;

using testing::kApiKey;
using testing::kClient;
using testing::kServer;

// What one call of Ask gives back. A failed exchange leaves status at 0 and puts the exception's
// text in error, so a comparison with 200 or 403 fails by itself and callers need not look at
// error first.
struct Answer {
  int status = 0;
  std::string body;
  std::string error;
};

// One request to the inspector on a fresh connection, with the Host header given.
Answer Ask(uint16_t port, http::verb method, const std::string& target, const std::string& host,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Answer answer;
  // Failures end up in the result instead of leaving the function, which lets WaitForExchanges
  // simply try again after a failed request.
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(20s);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, host);
    for (const auto& [name, value] : headers) request.set(name, value);
    // For a POST with an empty body, as the replays here are, this sets Content-Length: 0. It has
    // to come after the method and body are final.
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    answer.status = response.result_int();
    answer.body = response.body();
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

// Runs the chain public entry, reference service, tunnel client, local service. SetUp starts all
// but the client, because the tests differ in the address it forwards to; a test calls StartClient
// before it uses port_ or host_.
class InspectorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestFolder("pravellix-inspect");
    cert_ = (dir_ / "service-cert.pem").string();
    // The local service is already listening here, since local_ starts in its constructor. The
    // certificate path goes to the service now and to the client later as SSL_CERT_FILE, through
    // Env.
    ASSERT_TRUE(service_.Start(kServer, cert_, "http://" + local_.Address())) << service_.process->Err();
  }
  void TearDown() override {
    // The client goes before the service it is connected to, and the folder with the certificate
    // goes last, when neither process needs it.
    client_.reset();
    service_.process.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> Env(const std::string& inspect) const {
    return {"PRAVELLIX_API_HOST=" + service_.api, "PRAVELLIX_TUNNEL_HOST=" + service_.tunnel,
            "SSL_CERT_FILE=" + cert_, "PRAVELLIX_INSPECT=" + inspect};
  }

  // Starts the client with an inspector on a port the system picks (port 0) and learns that port
  // from standard error. An empty argument means the fixture's own local service. The assertions
  // in here only return from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void StartClient(const std::string& local_address = "") {
    client_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kClient, "-api-key", kApiKey, "-project", "1", "tunnel",
                                 local_address.empty() ? local_.Address() : local_address},
        Env("127.0.0.1:0"));
    auto line = client_->WaitForErrLine("Inspecting tunnel traffic at http://127\\.0\\.0\\.1:[0-9]+/", 60s);
    ASSERT_TRUE(line) << client_->Err();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*line, match, std::regex(":([0-9]+)/")));
    port_ = static_cast<uint16_t>(std::stoi(match[1]));
    host_ = "127.0.0.1:" + std::to_string(port_);
    // The inspector's line alone does not show that the tunnel is up; public requests are sent
    // only after this state change.
    ASSERT_TRUE(client_->WaitForOutLine("ClientConnecting->ClientConnected", 60s)) << client_->Out();
  }

  // The exchange list once `count` exchanges are over.
  json::array WaitForExchanges(size_t count) {
    // Polls until enough exchanges are over. At the deadline the last list read is returned,
    // perhaps too short or empty, so callers check the size before they index it.
    json::array list;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      Answer answer = Ask(port_, http::verb::get, "/api/exchanges", host_);
      if (answer.status == 200) {
        list = json::parse(answer.body).at("exchanges").as_array();
        size_t over = 0;
        // The comparison adds 1 for an exchange that is over and 0 for an open one: three entries
        // with one still open give 2. The whole list is returned, open entries included.
        for (const auto& x : list) over += x.at("outcome").as_string() != "open";
        if (over >= count) return list;
      }
      std::this_thread::sleep_for(50ms);
    }
    return list;
  }

  std::filesystem::path dir_;
  std::string cert_;
  LocalService local_;
  ReferenceService service_;
  std::unique_ptr<ChildProcess> client_;
  uint16_t port_ = 0;
  std::string host_;
};

TEST_F(InspectorEndToEnd, RequestsAppearWithTheirFieldsAndReplayReachesTheService) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // Each call returns with the whole answer before the next begins, so the requests are recorded
  // one after another and can be found by position in the list below.
  auto fetch = [&](http::verb method, const std::string& target, const std::string& body = {}) {
    auto answer = FetchPublic(service_.public_entry, service_.PublicHost(), method, target, body);
    EXPECT_FALSE(answer.error) << answer.error.message();
    return answer;
  };
  EXPECT_EQ(fetch(http::verb::get, "/hello").body, "hello world");
  EXPECT_EQ(fetch(http::verb::post, "/echo", "replay me").body, "replay me");
  fetch(http::verb::get, "/chunked");
  // The relay is untouched by the reading: a large answer arrives byte for byte.
  EXPECT_EQ(fetch(http::verb::get, "/bytes/300000").body, testing::PatternBytes(300000));

  json::array list = WaitForExchanges(4);
  // A fatal check, because the lines below index entries 0 to 3: /hello, /echo, /chunked and
  // /bytes/300000, in the order they were fetched.
  ASSERT_EQ(list.size(), 4u) << json::serialize(list);
  EXPECT_EQ(list[3].at("size"), 300000);
  const json::object& hello = list[0].as_object();
  EXPECT_EQ(hello.at("method"), "GET");
  EXPECT_EQ(hello.at("path"), "/hello");
  EXPECT_EQ(hello.at("status"), 200);
  // "hello world" is 11 bytes, so size counts the response body without its head.
  EXPECT_EQ(hello.at("size"), 11);
  EXPECT_EQ(hello.at("outcome"), "answered");
  EXPECT_EQ(hello.at("protocol"), "http");
  EXPECT_EQ(hello.at("tunnel"), "default");  // the command's one tunnel
  EXPECT_GE(hello.at("durationMs").to_number<double>(), 0.0);
  EXPECT_GT(hello.at("bytesIn").to_number<uint64_t>(), 0u);

  const auto echo_id = list[1].at("id").to_number<uint64_t>();
  // The list supplies the id; the recorded bodies are read from the route of the single exchange.
  Answer detail = Ask(port_, http::verb::get, "/api/exchanges/" + std::to_string(echo_id), host_);
  ASSERT_EQ(detail.status, 200) << detail.body;
  json::value echo = json::parse(detail.body);
  EXPECT_EQ(echo.at("request").at("method"), "POST");
  EXPECT_EQ(echo.at("request").at("body").at("text"), "replay me");
  EXPECT_EQ(echo.at("response").at("body").at("text"), "replay me");
  EXPECT_EQ(echo.at("replayable"), true);

  Answer chunked = Ask(port_, http::verb::get,
                       "/api/exchanges/" + std::to_string(list[2].at("id").to_number<uint64_t>()), host_);
  ASSERT_EQ(chunked.status, 200);
  // Both sides are parsed JSON, so this compares values and not spacing: an array with the single
  // element "chunked".
  EXPECT_EQ(json::parse(chunked.body).at("response").at("body").at("decoded"), json::parse(R"(["chunked"])"));

  // The page carries the token; a replay needs it.
  Answer page = Ask(port_, http::verb::get, "/", host_);
  ASSERT_EQ(page.status, 200);
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(page.body, match, std::regex("name=\"inspector-token\" content=\"([0-9a-f]{32})\"")))
      << page.body;
  const std::string token = match[1];
  const std::string replay = "/api/exchanges/" + std::to_string(echo_id) + "/replay";
  // Taken after the public fetches, so that any later change in the count comes from a replay.
  const size_t before = local_.Requests();
  EXPECT_EQ(Ask(port_, http::verb::post, replay, host_).status, 403);
  // The first attempt sends no token, this one a token of the right length and digits: the form
  // alone must not be enough.
  EXPECT_EQ(Ask(port_, http::verb::post, replay, host_, {{"X-Inspector-Token", std::string(32, '0')}}).status,
            403);
  EXPECT_EQ(local_.Requests(), before);
  Answer replayed = Ask(port_, http::verb::post, replay, host_, {{"X-Inspector-Token", token}});
  ASSERT_EQ(replayed.status, 200) << replayed.body;
  json::value result = json::parse(replayed.body);
  EXPECT_EQ(result.at("ok"), true) << replayed.body;
  EXPECT_EQ(result.at("status"), 200);
  EXPECT_EQ(result.at("body").at("text"), "replay me");
  // No waiting is needed: the local service counts a request before it answers, and the replay's
  // answer has already come back. Exactly one more also rules out a replay that is sent twice.
  EXPECT_EQ(local_.Requests(), before + 1);

  // Foreign Host headers (a rebound name) get nothing; loopback names do.
  for (const std::string& foreign :
       std::vector<std::string>{"evil.example", "evil.example:" + std::to_string(port_), "10.1.2.3"}) {
    // Only the header is foreign; Ask still connects to 127.0.0.1. The search for "/hello", a path
    // recorded above, checks that the refusal does not carry the list along.
    Answer refused = Ask(port_, http::verb::get, "/api/exchanges", foreign);
    EXPECT_EQ(refused.status, 403) << foreign;
    EXPECT_EQ(refused.body.find("/hello"), std::string::npos);
  }
  EXPECT_EQ(Ask(port_, http::verb::get, "/api/exchanges", "localhost:" + std::to_string(port_)).status, 200);

  Answer metrics = Ask(port_, http::verb::get, "/metrics", host_);
  ASSERT_EQ(metrics.status, 200);
  // Four are the public fetches; the replay made in between is not counted as a forwarded stream.
  // The newline in the pattern ends the number, as a bare 4 would also match 40.
  EXPECT_NE(metrics.body.find("pravellix_streams_forwarded_total{tunnel=\"default\",protocol=\"http\"} 4\n"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("pravellix_tunnel_state{tunnel=\"default\",state=\"ClientConnected\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("pravellix_local_dial_failures_total{tunnel=\"default\"} 0\n"), std::string::npos);

  // The command's one tunnel, under the name it is given, with the address replays go to.
  Answer view = Ask(port_, http::verb::get, "/api/tunnel", host_);
  ASSERT_EQ(view.status, 200);
  // Kept as a value, not a reference: the parsed document is a temporary that is gone after this
  // statement.
  const json::value tunnels = json::parse(view.body).at("tunnels");
  ASSERT_EQ(tunnels.as_array().size(), 1u) << view.body;
  EXPECT_EQ(tunnels.at(0).at("name"), "default");
  EXPECT_EQ(json::value_to<std::string>(tunnels.at(0).at("localAddr")), local_.Address());
  EXPECT_EQ(tunnels.at(0).at("state"), "ClientConnected");
  EXPECT_EQ(json::parse(view.body).at("state"), "ClientConnected");

  // Standard output is what it always was: no line of the inspector's there.
  EXPECT_EQ(client_->Out().find("Inspect"), std::string::npos);
}

// The test first collects an exchange id and the token as the client's own user, then has a
// process of another user send every request with them. What that process saw comes back as one
// letter per request.
TEST_F(InspectorEndToEnd, AnotherUserOfTheMachineGetsNothing) {
  if (!testing::CanActAsAnotherUser()) GTEST_SKIP() << "switching users needs root";
  ASSERT_NO_FATAL_FAILURE(StartClient());
  auto posted =
      FetchPublic(service_.public_entry, service_.PublicHost(), http::verb::post, "/echo", "secret");
  ASSERT_EQ(posted.body, "secret");
  json::array list = WaitForExchanges(1);
  ASSERT_EQ(list.size(), 1u);
  const std::string id = std::to_string(list[0].at("id").to_number<uint64_t>());
  std::smatch match;
  // A named string, because match points into it and the token is read from match further down,
  // when the replay request is built.
  const std::string page = Ask(port_, http::verb::get, "/", host_).body;
  ASSERT_TRUE(std::regex_search(page, match, std::regex("content=\"([0-9a-f]{32})\"")));

  // Even with the token in hand, every route is closed to another user before it reads a byte.
  const std::string head = " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  // Written out as raw text for plain sockets. The shared head stops after the Host line, so each
  // entry adds its own blank line, and the replay puts its token and length before it.
  const std::vector<std::string> requests = {
      "GET /" + head + "\r\n",
      "GET /api/exchanges" + head + "\r\n",
      "GET /api/exchanges/" + id + head + "\r\n",
      "GET /api/events" + head + "\r\n",
      "GET /metrics" + head + "\r\n",
      "POST /api/exchanges/" + id + "/replay" + head + "X-Inspector-Token: " + match[1].str() +
          "\r\nContent-Length: 0\r\n\r\n",
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  const size_t before = local_.Requests();
  // Reports per request: R refused (closed without a byte), A answered, T nothing within 20 s.
  testing::OtherUserChild other([&](int report) {
    for (const std::string& request : requests) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Without a receive limit a connection that is held open in silence would block the child
      // for good; with it, recv fails and the letter stays T.
      timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // T also remains when connect fails, so an inspector that is not listening at all cannot
      // pass for one that refuses.
      char seen = 'T';
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        // The result is ignored because the inspector may have closed the connection already.
        // MSG_NOSIGNAL keeps such a write from killing the child with SIGPIPE before it has
        // reported.
        [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        // A close can show up as an orderly end (n is 0) or as a reset, which TCP sends when a
        // socket is closed with unread data; both count as refused. A timeout gives -1 with
        // another errno, hence T.
        seen = n > 0 ? 'A' : (n == 0 || errno == ECONNRESET) ? 'R' : 'T';
      }
      ::close(fd);
      [[maybe_unused]] auto reported = ::write(report, &seen, 1);
    }
  });
  // Six requests of at most 20 s of waiting each make 120 s, so the limit of 150 s lets even a run
  // of six T arrive and be shown.
  EXPECT_EQ(other.Read(requests.size(), 150s), std::string(requests.size(), 'R'));
  EXPECT_EQ(local_.Requests(), before);  // the replay did not happen
  EXPECT_TRUE(
      client_->WaitForErrLine("WARNING: inspector: refused a connection from 127\\.0\\.0\\.1:[0-9]+: it "
                              "belongs to user 65534",
                              10s))
      << client_->Err();

  // The user the client runs as is served as before.
  EXPECT_EQ(Ask(port_, http::verb::get, "/api/exchanges/" + id, host_).status, 200);
  EXPECT_EQ(Ask(port_, http::verb::get, "/metrics", host_).status, 200);
}

// Stalls a subscriber of the live feed on purpose, then pushes more events than its connection can
// hold. The public requests must all be answered meanwhile, and the feed must end instead of being
// buffered for.
TEST_F(InspectorEndToEnd, AFeedThatReadsNothingIsLetGoWhileTheTunnelServes) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // A local process opens the live feed with a small window, and reads nothing once it is on.
  const int feed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Closes the socket on every way out, including the early returns of the ASSERT lines below.
  struct CloseFeed {
    int fd;
    ~CloseFeed() { ::close(fd); }
  } close_feed{feed};
  // Set before connect, so the small receive buffer limits the window from the connection's start
  // and the unread events pile up on the sending side.
  const int window = 4096;
  ::setsockopt(feed, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  timeval limit{30, 0};
  ::setsockopt(feed, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  ASSERT_EQ(::connect(feed, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  ASSERT_EQ(::send(feed, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string seen;
  char buffer[65536];
  // Waits until the feed is really on. The search covers all that has arrived, so an event name
  // split over two reads is still found.
  while (seen.find("event: tunnel") == std::string::npos) {
    const ssize_t n = ::recv(feed, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << seen;
    seen.append(buffer, static_cast<size_t>(n));
  }

  // Requests with 4 KiB paths: three events of over 4 KiB each on the feed, a megabyte in all.
  for (int i = 0; i < 80; ++i) {
    auto answer = FetchPublic(service_.public_entry, service_.PublicHost(), http::verb::get,
                              "/" + std::string(4096, 'p') + std::to_string(i));
    ASSERT_FALSE(answer.error) << i << ": " << answer.error.message();
    // The local service knows no such page, so its own 404 proves that the request went through
    // the tunnel while the feed was stuck.
    EXPECT_EQ(answer.status, 404);
  }
  // The inspector has closed the feed: what was sent before comes, then the end (within 30 s:
  // an open feed would go on with a heartbeat every 15 s).
  ssize_t n = 1;
  size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Drains what was already under way. The loop ends at the close or an error; the deadline is for
  // a feed that stays open, whose heartbeats would keep n above 0.
  while (n > 0 && std::chrono::steady_clock::now() < deadline) {
    n = ::recv(feed, buffer, sizeof buffer, 0);
    if (n > 0) received += static_cast<size_t>(n);
  }
  // A receive timeout also gives a negative n, but with another errno, so a feed that is merely
  // silent fails here.
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "still open after " << received << " bytes";
  // 80 requests with three events of 4096 bytes or more are at least 983040 bytes. Receiving less
  // shows that the feed was cut and not delivered in full.
  EXPECT_LT(received, 80u * 3 * 4096);
  EXPECT_EQ(Ask(port_, http::verb::get, "/api/tunnel", host_).status, 200);
}

// The client forwards to a port where nothing listens, so the 503 comes from the tunnel's side and
// must be recorded like an exchange with a real answer.
TEST_F(InspectorEndToEnd, UnreachableLocalServiceIsRecordedWithTheAnswerSent) {
  testing::ClosedPort closed;
  ASSERT_NO_FATAL_FAILURE(StartClient(closed.Address()));
  auto answer = FetchPublic(service_.public_entry, service_.PublicHost(), http::verb::get, "/anything");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "no local server");
  json::array list = WaitForExchanges(1);
  ASSERT_EQ(list.size(), 1u) << json::serialize(list);
  EXPECT_EQ(list[0].at("outcome"), "no-local-service");
  EXPECT_EQ(list[0].at("status"), 503);
  // The body "no local server" is 15 bytes, so bytesOut covers the response head too, the other 56
  // bytes, unlike size in the first test.
  EXPECT_EQ(list[0].at("bytesOut"), 71);
  Answer metrics = Ask(port_, http::verb::get, "/metrics", host_);
  EXPECT_NE(metrics.body.find("pravellix_local_dial_failures_total{tunnel=\"default\"} 1\n"), std::string::npos) << metrics.body;
}

TEST_F(InspectorEndToEnd, NonLoopbackAddressIsRefusedBeforeAnythingStarts) {
  for (const char* address : {"0.0.0.0:4040", "192.0.2.1:4040", "example.com:80"}) {
    SCOPED_TRACE(address);
    // Everything else is valid, with the service running and the local address reachable, so the
    // inspector's address is the only reason to exit. The messages checked below name the variable
    // and the rule.
    ChildProcess client({kClient, "-api-key", kApiKey, "-project", "1", "tunnel", local_.Address()},
                        Env(address));
    EXPECT_EQ(client.Wait(30s), 1);
    EXPECT_NE(client.Err().find("PRAVELLIX_INSPECT"), std::string::npos) << client.Err();
    EXPECT_NE(client.Err().find("loopback"), std::string::npos) << client.Err();
    EXPECT_EQ(client.Out(), "");  // no lookup happened: no subdomain was printed
  }
}

}  // namespace
}  // namespace pravellix
