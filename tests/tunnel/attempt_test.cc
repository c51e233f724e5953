// Connection attempts against a test tunnel server: the request on the wire, every way an
// attempt can fail, the order of state changes, back-off resets and dropped changes.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include <ctime>

#include "client_harness.h"
#include "loop_fixture.h"
#include "support/closed_port.h"
#include "common/terminal_text.h"
#include "mux/errors.h"
#include "test_tunnel_server.h"
#include "tunnel/logger.h"

namespace pravellix::testing {
namespace {

using namespace std::chrono_literals;
using Conn = std::shared_ptr<ServerConnection>;

class AttemptTest : public LoopTest {};

TEST_F(AttemptTest, RequestBytesAndTypicalRunStateOrder) {
  RunTest([&]() -> net::awaitable<void> {
    std::vector<std::string> requests;
    TestTunnelServer server(io.get_executor(), [&](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      requests.push_back(c->request());
      if (c->index() > 0) co_return;  // later attempts are refused by closing
      if (co_await c->Handshake()) co_return;
      co_await c->control()->Close();  // the server ends the tunnel
      co_await c->session()->Done();
    });
    ClientHarness h;
    h.Begin(io, h.Config(server.Address()));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return h.changes.size() >= 5; }));
    co_await h.Stop();

    const std::vector<std::string> expected = {
        "[id1] ClientUnknown->ClientStarted",
        "[id1] ClientStarted->ClientConnecting",
        "[id1] ClientConnecting->ClientConnected",
        "[id1] ClientConnected->ClientDisconnected (EOF)",
        "[id1] ClientDisconnected->ClientConnecting (failure decoding control message: EOF)",
    };
    auto texts = h.ChangeTexts();
    texts.resize(std::min(texts.size(), expected.size()));
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(h.changes.back().Current, ClientState::ClientClosed);
    CO_ASSERT_TRUE(!requests.empty());
    EXPECT_EQ(requests[0], fmt::format("CONNECT /_controlPath/ HTTP/1.1\r\n"
                                       "Host: {}\r\n"
                                       "User-Agent: Pravellix-Client/1.0\r\n"
                                       "X-Devired-Identifier: id1\r\n\r\n",
                                       server.Address()));
    EXPECT_TRUE(h.log.Contains(
        fmt::format("DEBUG    Trying to connect to \"{}\" with identifier \"id1\"", server.Address())));
    EXPECT_TRUE(h.log.Contains(fmt::format("CONNECT to \"http://{}/_controlPath/\"", server.Address())));
    EXPECT_TRUE(h.log.Contains("client has started successfully"));
    EXPECT_TRUE(h.log.Contains("sending ok to startNotify chan"));
    EXPECT_TRUE(h.log.Contains("client connect error: failure decoding control message: EOF"));
  });
}

// The "LEVEL    message" part of a line of the client's logger, without its colour codes, time and
// name; the time stamp goes to `stamp`.
std::string LevelAndMessage(const std::string& line, std::string* stamp = nullptr) {
  const std::string name = " [tunnel-client] ";
  const size_t at = line.find(name);
  if (at == std::string::npos || at < 19) return line;
  if (stamp) *stamp = line.substr(at - 19, 19);
  std::string rest = line.substr(at + name.size());
  return rest.substr(0, rest.find('\n'));
}

// The seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" local time, or -1 when it is not one.
std::time_t ParseLocalStamp(const std::string& stamp) {
  std::tm parts{};
  const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
  if (end == nullptr || *end != '\0' || stamp.size() != 19) return -1;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

// The client's own lines of one attempt, from the dial to the end of its control loop, come in the
// order in which the attempt does its steps, each stamped with the local time of its writing.
TEST_F(AttemptTest, LogLinesOfAnAttemptInTheirOrder) {
  LineRecorder default_log;
  tunnel::DefaultLogger().SetOutput(default_log.Sink());
  const std::time_t started = std::time(nullptr);
  RunTest([&]() -> net::awaitable<void> {
    TestTunnelServer server(io.get_executor(), [&](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      if (c->index() > 0) co_return;  // later attempts are refused by closing
      if (co_await c->Handshake()) co_return;
      // One announced request (of a protocol nothing forwards, so no other logger joins in), then
      // the end of the tunnel.
      if (co_await c->SendControl("{\"action\":1,\"transportProtocol\":4,\"localPort\":0}")) co_return;
      auto [stream, error] = co_await c->AcceptStream();
      co_await c->control()->Close();
      co_await c->session()->Done();
    });
    ClientHarness h;
    h.Begin(io, h.Config(server.Address()));
    // The second ClientConnecting carries the first attempt's error, which was logged before it.
    CO_ASSERT_TRUE(co_await WaitFor([&] { return h.CountChanges(ClientState::ClientConnecting) >= 2; }));
    co_await h.Stop();
    const std::time_t finished = std::time(nullptr);

    const std::string address = server.Address();
    const std::string url = "http://" + address + "/_controlPath/";
    const std::vector<std::string> expected = {
        fmt::format("DEBUG    Trying to connect to \"{}\" with identifier \"id1\"", address),
        fmt::format("DEBUG    CONNECT to \"{}\"", url),
        "DEBUG    Writing request to TCP: ",  // the request's dump follows; its form is free
        "DEBUG    Reading response from TCP",
        "DEBUG    client has started successfully",
        "DEBUG    sending ok to startNotify chan",
        "DEBUG    Received control msg {Action:1 Protocol:4 LocalPort:0}",
        "DEBUG    Opening a new stream from server session",
        "DEBUG    client connect error: failure decoding control message: EOF",
    };
    std::vector<std::string> actual;
    for (const auto& line : h.log.lines) {
      std::string stamp;
      std::string text = LevelAndMessage(line, &stamp);
      // A change that found the reader busy may be dropped with a warning at any point; it is no
      // step of the attempt.
      if (text.find("Dropping state change due to slow reader") != std::string::npos) continue;
      const std::time_t written = ParseLocalStamp(stamp);
      EXPECT_TRUE(written >= started - 1 && written <= finished + 1)
          << "not the local time of the line's writing: " << stamp;
      if (text.rfind(expected[2], 0) == 0) text = expected[2];
      actual.push_back(text);
      if (actual.size() == expected.size()) break;
    }
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(default_log.Contains("Could not determine proxy function for &{1 4 0}"));
  });
  tunnel::DefaultLogger().SetOutput({});
}

// What a misbehaving server does after reading the request, and the error the attempt ends with.
struct FailureCase {
  std::string name;
  std::function<net::awaitable<void>(Conn)> behave;
  std::string error;                          // the expected text; "{url}" stands for the control URL
  bool prefix = false;                        // the rest of the text comes from the platform
  std::chrono::milliseconds answer_limit{0};  // the CONNECT answer's time limit; 0: the default
};

class AttemptFailureTest : public LoopTest, public ::testing::WithParamInterface<int> {};

std::vector<FailureCase> FailureCases() {
  auto raw = [](std::string bytes, bool close_after) {
    return [bytes, close_after](Conn c) -> net::awaitable<void> {
      co_await c->WriteRaw(bytes);
      if (close_after) {
        boost::system::error_code ec;
        c->socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
      }
      co_await Sleep(2s);
    };
  };
  return {
      {"closed before answering", [](Conn c) -> net::awaitable<void> { co_return; },
       "reading CONNECT response from {url} failed: ", true},
      {"malformed status line", raw("HTTP/1.1 abc Connected\r\n\r\n", false),
       "reading CONNECT response from {url} failed: ", true},
      {"200 OK is not the tunnel", raw("HTTP/1.1 200 OK\r\n\r\n", false),
       "tunnel server error: status=200, body="},
      {"404 with body", raw("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false),
       "tunnel server error: status=404, body=not found"},
      {"body until close", raw("HTTP/1.0 503 Busy\r\n\r\ncome back later", true),
       "tunnel server error: status=503, body=come back later"},
      {"body cut short", raw("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\nshort", true),
       "tunnel server error: status=500, error=", true},
      {"wrong reason phrase", raw("HTTP/1.1 200 Connected to tunnel\r\n\r\n", false),
       "tunnel server error: status=200, body="},
      // A host that accepts and says nothing (a captive portal, a dead proxy) must not hold the
      // client for ever; the back-off then goes on as for any failed attempt.
      {"silent after the request", [](Conn c) -> net::awaitable<void> { co_await Sleep(5s); },
       "reading CONNECT response from {url} failed: i/o timeout", false, 300ms},
      {"header that never ends", raw("HTTP/1.1 200 Connected to Tunnel\r\nX-Slow: 1\r\n", false),
       "reading CONNECT response from {url} failed: i/o timeout", false, 300ms},
      {"refusal whose body never comes", raw("HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nshort", false),
       "reading CONNECT response from {url} failed: i/o timeout", false, 300ms},
      {"wrong greeting reply",
       [](Conn c) -> net::awaitable<void> {
         if (co_await c->AcceptTunnel()) co_return;
         co_await c->Greet("controlNo");
         co_await c->session()->Done();
       },
       "invalid handshake response, received: controlNo"},
      {"greeting reply split over two frames",
       [](Conn c) -> net::awaitable<void> {
         if (co_await c->AcceptTunnel()) co_return;
         if (co_await c->Greet("contr")) co_return;
         // The rest only once the client has judged the first part and ended the session: a
         // client that waited for more would never end it, and no timing can decide the case.
         co_await c->session()->Done();
         co_await WriteAllTo(*c->control(), "olOk");
       },
       std::string("invalid handshake response, received: contr\0\0\0\0", 47)},
      {"control stream closed instead of a reply",
       [](Conn c) -> net::awaitable<void> {
         if (co_await c->AcceptTunnel()) co_return;
         co_await ReadFull(*c->control(), 16);
         co_await c->control()->Close();
         co_await c->session()->Done();
       },
       "reading handshake response failed: EOF"},
      {"bad control message",
       [](Conn c) -> net::awaitable<void> {
         if (co_await c->Handshake()) co_return;
         co_await c->SendControl("{\"action\":1,\"transportProtocol\":\"http\"}");
         co_await c->session()->Done();
       },
       "failure decoding control message: ", true},
      {"connection closed during the control loop",
       [](Conn c) -> net::awaitable<void> {
         if (co_await c->Handshake()) co_return;
         c->session()->Close();
         co_return;
       },
       "failure decoding control message: ", true},
  };
}

TEST_P(AttemptFailureTest, EndsWithItsError) {
  const FailureCase c = FailureCases()[GetParam()];
  SCOPED_TRACE(c.name);
  RunTest([&]() -> net::awaitable<void> {
    TestTunnelServer server(io.get_executor(), [&](Conn conn) -> net::awaitable<void> {
      if (co_await conn->ReadRequest()) co_return;
      if (conn->index() == 0) co_await c.behave(conn);
    });
    ClientHarness h;
    auto config = h.Config(server.Address());
    if (c.answer_limit.count() > 0) config.ConnectAnswerLimit = c.answer_limit;
    h.Begin(io, std::move(config));
    // The first attempt's error travels in the second ClientConnecting change.
    auto failed = [&]() -> const ClientStateChange* {
      int seen = 0;
      for (const auto& change : h.changes)
        if (change.Current == ClientState::ClientConnecting && ++seen == 2) return &change;
      return nullptr;
    };
    CO_ASSERT_TRUE(co_await WaitFor([&] { return failed() != nullptr; }));
    std::string expected = c.error;
    const std::string url = fmt::format("http://{}/_controlPath/", server.Address());
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    const std::string actual = failed()->Error.Text();
    if (c.prefix) {
      EXPECT_EQ(actual.substr(0, expected.size()), expected) << actual;
      EXPECT_GT(actual.size(), expected.size()) << "the platform's text is missing";
    } else {
      EXPECT_EQ(actual, expected);
    }
    // The log shows the error's control bytes (the zero bytes of a short reply) escaped.
    EXPECT_TRUE(h.log.Contains("client connect error: " + EscapeControlBytes(actual)));
    co_await h.Stop();
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, AttemptFailureTest,
                         ::testing::Range(0, static_cast<int>(FailureCases().size())));

TEST_F(AttemptTest, RefusedConnectionsRetryForever) {
  RunTest([&]() -> net::awaitable<void> {
    ClosedPort closed;
    ClientHarness h;
    const std::string address = closed.Address();
    h.Begin(io, h.Config(address));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return h.CountChanges(ClientState::ClientConnecting) >= 5; }));
    const auto* change = h.Find(ClientState::ClientConnecting, 2);
    CO_ASSERT_TRUE(change != nullptr);
    EXPECT_EQ(change->Error.Text().rfind(fmt::format("dial tcp {}: ", address), 0), 0u)
        << change->Error.Text();
    EXPECT_EQ(change->Previous, ClientState::ClientConnecting);
    co_await h.Stop();
  });
}

TEST_F(AttemptTest, AnyHttpVersionAndBytesBehindTheHeaderReachTheSession) {
  // The accepting answer and a ping frame leave in one write, so the ping lies behind the header
  // in the client's read buffer. The client's session must still answer it.
  RunTest([&]() -> net::awaitable<void> {
    bool ping_answered = false;
    TestTunnelServer server(io.get_executor(), [&](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      if (c->index() > 0) co_return;
      // Frame header: version 0, type 2 (ping), flags 1 (SYN), stream 0, opaque value 42.
      const char ping[12] = {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 42};
      std::string bytes = "HTTP/1.0 200 Connected to Tunnel\r\n\r\n" + std::string(ping, 12);
      if (co_await c->WriteRaw(bytes)) co_return;
      // Read the client's frames raw, skipping payloads, until the ping's answer comes.
      for (int frames = 0; frames < 10 && !ping_answered; ++frames) {
        unsigned char head[12];
        auto [ec, n] = co_await net::async_read(c->socket(), net::buffer(head), kAsTuple);
        if (ec) co_return;
        const uint32_t length = (head[8] << 24) | (head[9] << 16) | (head[10] << 8) | head[11];
        if (head[1] == 2 && head[3] == 2 && length == 42) ping_answered = true;
        if (head[1] == 0 && length > 0 && length < 65536) {
          std::string payload(length, '\0');
          co_await net::async_read(c->socket(), net::buffer(payload), kAsTuple);
        }
      }
      co_await Sleep(1s);
    });
    ClientHarness h;
    h.Begin(io, h.Config(server.Address()));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return ping_answered; }));
    co_await h.Stop();
  });
}

TEST_F(AttemptTest, ReplyFollowedByMessageInOneFrame) {
  RunTest([&]() -> net::awaitable<void> {
    std::vector<uint32_t> ids;
    TestTunnelServer server(io.get_executor(), [&](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      if (c->index() > 0) co_return;
      if (co_await c->AcceptTunnel()) co_return;
      if (co_await c->Greet("controlOk{\"action\":1,\"transportProtocol\":4}")) co_return;
      auto [stream, error] = co_await c->AcceptStream();
      if (!error) ids.push_back(stream->StreamID());
      co_await c->session()->Done();
    });
    ClientHarness h;
    auto config = h.Config(server.Address());
    h.Begin(io, config);
    CO_ASSERT_TRUE(co_await WaitFor([&] { return !ids.empty(); }));
    EXPECT_EQ(ids[0], 3u);
    EXPECT_TRUE(h.log.Contains("Received control msg {Action:1 Protocol:4 LocalPort:0}"));
    EXPECT_TRUE(h.log.Contains("Opening a new stream from server session"));
    co_await h.Stop();
  });
}

// Streams the server opens, each with data, are reset by the client at once (it never accepts
// one): none of them waits in a backlog, so the server's opens never run out of slots, and the
// tunnel serves its requests on.
TEST_F(AttemptTest, StreamsTheServerOpensAreResetAtOnce) {
  RunTest([&]() -> net::awaitable<void> {
    constexpr int kStreams = 300;
    int opened = 0, reset = 0;
    std::string answer;
    EchoHttpService local(io.get_executor());
    TestTunnelServer server(io.get_executor(), [&](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      if (c->index() > 0) co_return;
      if (co_await c->Handshake()) co_return;
      const std::string data(4096, 's');
      for (int i = 0; i < kStreams; ++i) {
        // Each open takes a slot until the client answers the stream; a client that held them
        // unanswered would stop this loop at the backlog's size.
        auto [stream, open_error] = co_await c->session()->Open();
        if (open_error) co_return;
        ++opened;
        co_await WriteAllTo(*stream, data);
        net::co_spawn(
            io,
            [stream, &reset]() -> net::awaitable<void> {
              char byte;
              auto [n, error] = co_await stream->Read(net::buffer(&byte, 1));
              if (error.Is(mux::MuxErrc::kConnectionReset)) ++reset;
            },
            net::detached);
      }
      if (co_await c->SendControl(R"({"action":1,"transportProtocol":1})")) co_return;
      auto [stream, accept_error] = co_await c->AcceptStream();
      if (accept_error) co_return;
      if (co_await WriteAllTo(*stream, "GET /after HTTP/1.1\r\nHost: x\r\n\r\n")) co_return;
      auto [head, read_error] = co_await ReadFull(*stream, 15);
      answer = head;
      co_await stream->Close();  // the request is over: its forward ends
      co_await c->session()->Done();
    });
    ClientHarness h;
    h.Begin(io, h.Config(server.Address(), local.Address()));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return reset == kStreams && !answer.empty(); }));
    EXPECT_EQ(opened, kStreams);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK");
    EXPECT_EQ(h.CountChanges(ClientState::ClientConnected), 1);
    co_await h.Stop();
  });
}

TEST_F(AttemptTest, BackOffStartsOverAfterSuccessfulGreeting) {
  RunTest([&]() -> net::awaitable<void> {
    TestTunnelServer server(io.get_executor(), [&](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      if (c->index() < 4) {
        co_await c->WriteRaw("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
      if (co_await c->Handshake()) co_return;
      co_await c->session()->Done();
    });
    ClientHarness h;
    auto config = h.Config(server.Address());
    config.Reconnect.initial_interval = 2ms;
    config.Reconnect.multiplier = 2;
    config.Reconnect.max_interval = 1s;
    config.Random = [] { return 0.0; };
    h.Begin(io, config);
    std::chrono::nanoseconds largest{0};
    CO_ASSERT_TRUE(co_await WaitFor([&] {
      largest = std::max(largest, h.client->Schedule().CurrentInterval());
      return h.client->State() == ClientState::ClientConnected;
    }));
    // Four failures grew the interval 2 -> 4 -> 8 -> 16 -> 32 ms; the greeting reset it.
    EXPECT_GE(largest, 16ms);
    EXPECT_EQ(h.client->Schedule().CurrentInterval(), 2ms);
    EXPECT_EQ(server.Connections(), 5);
    EXPECT_EQ(h.client->TakeStartedNotice(), std::optional<bool>(true));
    EXPECT_EQ(h.client->TakeStartedNotice(), std::nullopt);
    co_await h.Stop();
  });
}

TEST_F(AttemptTest, ChangesWithoutReaderAreDroppedWithWarning) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    net::io_context local_io;
    bool done = false;
    net::co_spawn(
        local_io,
        [&]() -> net::awaitable<void> {
          TestTunnelServer server(local_io.get_executor(), [&](Conn c) -> net::awaitable<void> {
            if (co_await c->ReadRequest()) co_return;
            if (co_await c->Handshake()) co_return;
            co_await c->session()->Done();
          });
          ClientHarness h;
          auto config = h.Config(server.Address());
          config.Debug = debug;
          h.Begin(local_io, config, /*read_changes=*/false);
          EXPECT_TRUE(co_await WaitFor([&] { return h.client->State() == ClientState::ClientConnected; }));
          EXPECT_TRUE(h.log.Contains(
              "WARNING  Dropping state change due to slow reader: [id1] ClientUnknown->ClientStarted"));
          EXPECT_TRUE(h.log.Contains(
              "Dropping state change due to slow reader: [id1] ClientConnecting->ClientConnected"));
          EXPECT_EQ(h.log.Contains("DEBUG"), debug);
          co_await h.Stop();
          done = true;
          local_io.stop();
        },
        net::detached);
    local_io.run_for(20s);
    EXPECT_TRUE(done);
  }
}

TEST_F(AttemptTest, CloseEndsBackOffWaitAtOnce) {
  RunTest([&]() -> net::awaitable<void> {
    ClosedPort closed;
    ClientHarness h;
    auto config = h.Config(closed.Address());
    // A first wait of 30 s: only the cancel of the back-off timer can end it within the limit.
    config.Reconnect.initial_interval = 30s;
    config.Reconnect.max_interval = 60s;
    config.Reconnect.randomization_factor = 0;
    h.Begin(io, config);
    // The second ClientConnecting is recorded just before the wait starts.
    CO_ASSERT_TRUE(co_await WaitFor([&] { return h.CountChanges(ClientState::ClientConnecting) >= 2; }));
    const auto before = std::chrono::steady_clock::now();
    co_await h.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(h.changes.back().Current, ClientState::ClientClosed);
  });
}

}  // namespace
}  // namespace pravellix::testing
