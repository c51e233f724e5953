// The inspector's web server in this process, on a loopback port, asked over plain sockets: what
// it serves and to how many at once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "inspect/inspect_server.h"
#include "inspect/traffic_recorder.h"

namespace pravellix::inspect {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A blocking client connection; every read gives up after 30 s, so no test can hang on one.
class Client {
 public:
  explicit Client(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Set before connecting, so that the window offered to the server is small from the start.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& request) {
    return connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  }

  // One answer's head and body (by its Content-Length); "" when the connection ended first.
  std::string Answer() {
    for (;;) {
      const size_t head_end = in_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        if (size_t at = in_.find("Content-Length: "); at != std::string::npos && at < head_end)
          length = std::stoul(in_.substr(at + 16));
        if (in_.size() >= head_end + 4 + length) {
          std::string answer = in_.substr(0, head_end + 4 + length);
          in_.erase(0, answer.size());
          return answer;
        }
      }
      if (ReadSome() <= 0) return "";
    }
  }

  // One answer's head alone (an answer to HEAD has no body); "" when the connection ended first.
  std::string Head() {
    if (!ReadUntil("\r\n\r\n")) return "";
    const size_t end = in_.find("\r\n\r\n") + 4;
    std::string head = in_.substr(0, end);
    in_.erase(0, end);
    return head;
  }

  // The status of the answer to GET `target`, or 0 when there was none; its body in `body`.
  int Get(const std::string& target, std::string* body = nullptr) {
    if (!Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return 0;
    const std::string answer = Answer();
    if (body) *body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }

  // Reads until `text` has come; false when the connection ends first.
  bool ReadUntil(std::string_view text) {
    while (in_.find(text) == std::string::npos) {
      if (ReadSome() <= 0) return false;
    }
    return true;
  }

  // Reads until the server ends the connection, counting the bytes; false when that has not
  // happened within 30 s.
  bool ReadToEnd(size_t& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const size_t before = in_.size();
      const ssize_t n = ReadSome();
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      bytes += in_.size() - before;
      in_.clear();
    }
    return false;
  }

 private:
  ssize_t ReadSome() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) in_.append(buffer, static_cast<size_t>(n));
    return n;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// Polls `done` for at most 30 s.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class InspectServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  void Start(FeedLimits limits) {
    server_ = std::make_shared<InspectServer>(io_.get_executor(), recorder_, "127.0.0.1:9", "t0ken", limits);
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
  std::shared_ptr<TrafficRecorder> recorder_ = std::make_shared<TrafficRecorder>();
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
  });
  struct Case {
    const char* query;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {"", {1, 2, 3}},
      {"?search=NEEDLE-7", {1, 2}},
      {"?search=x-trace%3A+other", {3}},
      {"?search=app.example", {3}},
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
    if (c.status == 405) EXPECT_NE(answer.find("\r\n\r\nMethod Not Allowed\n"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace pravellix::inspect
