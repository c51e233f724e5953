// Forwarding of announced streams to the local service, end to end through a real client, a test
// tunnel server and local services on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <functional>

#include "support/closed_port.h"
#include "client_harness.h"
#include "common/descriptor_limit.h"
#include "loop_fixture.h"
#include "test_tunnel_server.h"
#include "tunnel/forward.h"
#include "tunnel/logger.h"

namespace pravellix::testing {
namespace {

using namespace std::chrono_literals;
using Conn = std::shared_ptr<ServerConnection>;

// A tunnel whose server side the test drives: the connection is handed to the test once the
// greeting is done; later connections are held open without a greeting.
class ForwardTest : public LoopTest {
 protected:
  void SetUp() override {
    tunnel::HttpLogger().SetOutput(http_log.Sink());
    tunnel::TcpLogger().SetOutput(tcp_log.Sink());
    tunnel::DefaultLogger().SetOutput(default_log.Sink());
  }
  void TearDown() override {
    tunnel::HttpLogger().SetOutput({});
    tunnel::TcpLogger().SetOutput({});
    tunnel::DefaultLogger().SetOutput({});
  }

  // Starts the server and the client (its settings changed by `adjust`, when given); returns once
  // the tunnel is up.
  net::awaitable<Conn> Connect(const std::string& local_addr,
                               std::function<void(tunnel::ClientConfig&)> adjust = {}) {
    server = std::make_unique<TestTunnelServer>(io.get_executor(), [this](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      if (c->index() > 0) co_return;
      if (co_await c->Handshake()) co_return;
      tunnel_ = c;
      co_await c->session()->Done();
    });
    auto config = harness.Config(server->Address(), local_addr);
    if (adjust) adjust(config);
    harness.Begin(io, std::move(config));
    EXPECT_TRUE(co_await WaitFor([this] { return tunnel_ != nullptr; }));
    co_return tunnel_;
  }

  // Announces one request and accepts the stream the client opens for it.
  net::awaitable<std::shared_ptr<mux::MuxStream>> Announce(Conn c, std::string_view json) {
    if (Error e = co_await c->SendControl(json)) {
      ADD_FAILURE() << e.Text();
      co_return nullptr;
    }
    auto [stream, error] = co_await c->AcceptStream();
    EXPECT_FALSE(error) << error.Text();
    co_return stream;
  }

  LineRecorder http_log, tcp_log, default_log;
  std::unique_ptr<TestTunnelServer> server;
  ClientHarness harness;
  Conn tunnel_;
};

constexpr std::string_view kHttpMessage = "{\"action\":1,\"transportProtocol\":1,\"localPort\":0}";

// Writes `request` and reads exactly the answer the echo service gives for it.
net::awaitable<void> ExpectEcho(mux::MuxStream& stream, const std::string& request, bool chunked = false) {
  const std::string expected = chunked ? ChunkedEchoAnswer(request) : EchoAnswer(request);
  co_await WriteAllTo(stream, request);
  auto [answer, error] = co_await ReadFull(stream, expected.size());
  EXPECT_FALSE(error) << error.Text();
  EXPECT_EQ(answer.size(), expected.size());
  EXPECT_TRUE(answer == expected) << "answer differs from the local service's bytes";
}

TEST_F(ForwardTest, HttpRequestsAndAnswersByteForByte) {
  RunTest([&]() -> net::awaitable<void> {
    EchoHttpService local(io.get_executor());
    Conn c = co_await Connect(local.Address());
    CO_ASSERT_TRUE(c);

    // Two keep-alive requests on one stream, the second with a chunked body and answer.
    auto stream = co_await Announce(c, kHttpMessage);
    CO_ASSERT_TRUE(stream);
    co_await ExpectEcho(*stream, "GET /a?x=1 HTTP/1.1\r\nHost: example.test\r\nX-Odd:  spaced \r\n\r\n");
    co_await ExpectEcho(*stream,
                        "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                        /*chunked=*/true);
    co_await stream->Close();
    auto [rest, error] = co_await ReadToEnd(*stream);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(local.Connections(), 1);

    // A large upload whose echo is an equally large download.
    auto big = co_await Announce(c, kHttpMessage);
    CO_ASSERT_TRUE(big);
    const std::string body = PatternBytes(7, 3 * 1024 * 1024 + 17);
    co_await ExpectEcho(
        *big, fmt::format("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    co_await big->Close();
    co_await ReadToEnd(*big);

    // Progress lines of the first stream, per direction, in their order.
    const std::string tunnel_addr = server->Address();
    const auto& lines = harness.progress.lines;
    auto index_of = [&](const std::string& line) {
      auto it = std::find(lines.begin(), lines.end(), line);
      return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
    };
    int proxing = -1;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("proxing " + tunnel_addr + " -> 127.0.0.1:", 0) == 0) {
        proxing = static_cast<int>(i);
        break;
      }
    CO_ASSERT_TRUE(proxing >= 0);
    const int start = index_of("Start copy" + tunnel_addr);
    const int finish = index_of("Finish copy" + tunnel_addr);
    const int starting = index_of("Starting yamux" + tunnel_addr);
    const int ending = index_of("Ending yamux" + tunnel_addr);
    EXPECT_TRUE(proxing < start && start < finish && finish < starting && starting < ending)
        << proxing << " " << start << " " << finish << " " << starting << " " << ending;
    EXPECT_EQ(harness.progress.Count("Starting yamux127.0.0.1:" + std::to_string(local.Port())), 0);
    EXPECT_TRUE(co_await WaitFor([&] { return harness.progress.Count("done proxing ") == 4; }));
    EXPECT_TRUE(harness.progress.Contains("bytes"));
    co_await harness.Stop();
  });
}

TEST_F(ForwardTest, UnreachableLocalServiceGetsFixedAnswer) {
  for (int protocol : {1, 3}) {
    SCOPED_TRACE(protocol);
    http_log.lines.clear();
    io.restart();
    RunTest([&]() -> net::awaitable<void> {
      ClosedPort gone;
      const std::string address = gone.Address();
      Conn c = co_await Connect(address);
      CO_ASSERT_TRUE(c);
      auto stream = co_await Announce(c, fmt::format("{{\"action\":1,\"transportProtocol\":{}}}", protocol));
      CO_ASSERT_TRUE(stream);
      auto [answer, error] = co_await ReadToEnd(*stream);
      EXPECT_FALSE(error) << error.Text();
      EXPECT_EQ(answer, tunnel::kNoLocalServerAnswer);
      EXPECT_EQ(answer.size(), 71u);
      EXPECT_EQ(http_log.Count(fmt::format("[http] ERROR    Dialing local server \"{}\" failed: ", address)),
                1);
      co_await harness.Stop();
    });
    harness = ClientHarness{};
    tunnel_ = nullptr;
    server.reset();
  }
}

TEST_F(ForwardTest, TcpGoesToAnnouncedLoopbackPort) {
  RunTest([&]() -> net::awaitable<void> {
    // A raw TCP service that answers every byte in upper case.
    net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acceptor.local_endpoint().port();
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
          if (ec) co_return;
          char buf[4096];
          for (;;) {
            auto [rec, n] = co_await socket.async_read_some(net::buffer(buf), kAsTuple);
            for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
            if (n) co_await net::async_write(socket, net::buffer(buf, n), kAsTuple);
            if (rec) co_return;
          }
        },
        net::detached);

    // The configured local address is not used for TCP.
    Conn c = co_await Connect("127.0.0.1:1");
    CO_ASSERT_TRUE(c);
    auto stream =
        co_await Announce(c, fmt::format("{{\"action\":1,\"transportProtocol\":2,\"localPort\":{}}}", port));
    CO_ASSERT_TRUE(stream);
    co_await WriteAllTo(*stream, "hello tcp");
    auto [answer, error] = co_await ReadFull(*stream, 9);
    EXPECT_EQ(answer, "HELLO TCP");
    co_await stream->Close();
    co_await ReadToEnd(*stream);

    // Port 0: a warning, a dial error, and nothing on the stream.
    auto zero = co_await Announce(c, "{\"action\":1,\"transportProtocol\":2}");
    CO_ASSERT_TRUE(zero);
    auto [nothing, zero_error] = co_await ReadToEnd(*zero);
    EXPECT_EQ(nothing, "");
    EXPECT_TRUE(tcp_log.Contains("[tcp] WARNING  TCP proxy to port 0"));
    EXPECT_TRUE(tcp_log.Contains("[tcp] ERROR    Dialing local server \"127.0.0.1:0\" failed: "));
    co_await harness.Stop();
  });
}

TEST_F(ForwardTest, UnknownProtocolsAreRefusedAndServingGoesOn) {
  tunnel::SetProgramName("/opt/bin/tunnel-tool");
  RunTest([&]() -> net::awaitable<void> {
    EchoHttpService local(io.get_executor());
    Conn c = co_await Connect(local.Address());
    CO_ASSERT_TRUE(c);
    for (std::string_view json :
         {std::string_view("{\"action\":1}"), std::string_view("{\"action\":1,\"transportProtocol\":4}")}) {
      auto stream = co_await Announce(c, json);
      CO_ASSERT_TRUE(stream);
      auto [nothing, error] = co_await ReadToEnd(*stream);
      EXPECT_EQ(nothing, "");
    }
    EXPECT_EQ(default_log.Count("ERROR    Could not determine proxy function for &{1 0 0}"), 1);
    EXPECT_EQ(default_log.Count("ERROR    Could not determine proxy function for &{1 4 0}"), 1);
    EXPECT_EQ(default_log.Count("[tunnel-tool] ERROR"), 2);
    auto stream = co_await Announce(c, kHttpMessage);
    CO_ASSERT_TRUE(stream);
    co_await ExpectEcho(*stream, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    co_await stream->Close();
    co_await ReadToEnd(*stream);
    co_await harness.Stop();
  });
}

TEST_F(ForwardTest, ManyStreamsAtOnce) {
  RunTest([&]() -> net::awaitable<void> {
    EchoHttpService local(io.get_executor());
    Conn c = co_await Connect(local.Address());
    CO_ASSERT_TRUE(c);
    constexpr int kStreams = 40;
    std::vector<std::shared_ptr<mux::MuxStream>> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await Announce(c, kHttpMessage);
      CO_ASSERT_TRUE(s);
      EXPECT_EQ(s->StreamID(), 3u + 2u * i);  // opened in the order announced
      streams.push_back(s);
    }
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      net::co_spawn(
          io,
          [&, i]() -> net::awaitable<void> {
            const std::string body = PatternBytes(i, 20000 + i);
            co_await ExpectEcho(
                *streams[i], fmt::format("POST /s{} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", i,
                                         body.size(), body));
            co_await streams[i]->Close();
            ++finished;
          },
          net::detached);
    }
    CO_ASSERT_TRUE(co_await WaitFor([&] { return finished == kStreams; }, 20000ms));
    EXPECT_EQ(local.Connections(), kStreams);
    co_await harness.Stop();
  });
}

TEST_F(ForwardTest, EndOfControlStreamWaitsForHttpForwards) {
  RunTest([&]() -> net::awaitable<void> {
    EchoHttpService local(io.get_executor());
    Conn c = co_await Connect(local.Address());
    CO_ASSERT_TRUE(c);
    auto first = co_await Announce(c, kHttpMessage);
    auto second = co_await Announce(c, kHttpMessage);
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(first->StreamID(), 3u);
    EXPECT_EQ(second->StreamID(), 5u);
    co_await c->control()->Close();
    // A ping's round trip: the client's session has read the control stream's end before it
    // answered, so a control loop that ended on it would have ended by now.
    auto [rtt, ping_error] = co_await c->session()->Ping();
    EXPECT_FALSE(ping_error) << ping_error.Text();
    EXPECT_EQ(harness.CountChanges(ClientState::ClientDisconnected), 0)
        << "the control loop ended while HTTP forwards were running";
    for (auto& s : {first, second}) {
      co_await ExpectEcho(*s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      co_await s->Close();
    }
    CO_ASSERT_TRUE(
        co_await WaitFor([&] { return harness.CountChanges(ClientState::ClientDisconnected) == 1; }));
    const auto* change = harness.Find(ClientState::ClientDisconnected);
    EXPECT_EQ(change->Error.Text(), "EOF");
    co_await harness.Stop();
  });
}

// The lines of one direction of a join, in their order: those whose text names `src` right after
// its opening word ("proxing", "Start copy", ...), or that carry the direction's name.
std::vector<std::string> DirectionLines(const std::vector<std::string>& lines, const std::string& src,
                                        std::string_view name) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (std::string_view lead :
         {"proxing ", "Start copy", "Finish copy", "Starting yamux", "Ending yamux", "done proxing "}) {
      if (line.rfind(std::string(lead) + src, 0) == 0) out.push_back(std::string(lead));
    }
    if (line.rfind(std::string(name) + ": ", 0) == 0) out.push_back(line);
  }
  return out;
}

// However a forwarded stream ends, both directions finish and print their lines in order, the
// forward returns, and the end of the control stream is then followed by the disconnect and a
// new connection: a tunnel server that keeps its side of a stream open after the answer (the
// protocol allows it) must not leave a forward hanging.
TEST_F(ForwardTest, ForwardsEndHoweverTheirStreamEnds) {
  enum class End { LocalServiceFirst, ServerFinFirst, SessionDiesMidCopy };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> remote_to_local, local_to_remote;  // each direction's lines
  };
  const std::string closed = "use of closed connection";
  const Case cases[] = {
      {"the local service ends first, the server never sends FIN",
       End::LocalServiceFirst,
       {"proxing ", "Start copy", "Finish copy", "Starting yamux",
        "remote to local: closeWrite error: " + closed, "Ending yamux", "done proxing "},
       {"proxing ", "Start copy", "Finish copy", "done proxing "}},
      {"the server sends FIN first",
       End::ServerFinFirst,
       {"proxing ", "Start copy", "Finish copy", "Starting yamux", "Ending yamux", "done proxing "},
       {"proxing ", "Start copy", "Finish copy", "local to remote: copy error: " + closed, "done proxing "}},
      {"the session dies in the middle of the copy",
       End::SessionDiesMidCopy,
       {"proxing ", "Start copy", "Finish copy", "Starting yamux",
        "remote to local: closeWrite error: " + closed, "Ending yamux", "done proxing "},
       {"proxing ", "Start copy", "Finish copy", "local to remote: copy error: " + closed, "done proxing "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io.restart();
    RunTest([&]() -> net::awaitable<void> {
      // A local service that answers the first bytes it reads with "partial answer", then either
      // closes (the local side ends first) or stays open.
      net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
      const std::string local_addr = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
      bool local_done = false;
      net::co_spawn(
          io,
          [&]() -> net::awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
            if (ec) co_return;
            char buf[256];
            co_await socket.async_read_some(net::buffer(buf), kAsTuple);
            co_await net::async_write(socket, net::buffer(std::string_view("partial answer")), kAsTuple);
            if (c.end == End::LocalServiceFirst) {
              socket.close();
            } else {
              // Stays open until the client closes the connection.
              for (;;) {
                auto [rec, n] = co_await socket.async_read_some(net::buffer(buf), kAsTuple);
                if (rec) break;
              }
            }
            local_done = true;
          },
          net::detached);

      Conn conn = co_await Connect(local_addr);
      CO_ASSERT_TRUE(conn);
      auto stream = co_await Announce(conn, kHttpMessage);
      CO_ASSERT_TRUE(stream);
      co_await WriteAllTo(*stream, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      auto [answer, read_error] = co_await ReadFull(*stream, 14);
      EXPECT_EQ(answer, "partial answer");
      switch (c.end) {
        case End::LocalServiceFirst: {
          // The client's FIN follows the local service's end; the server keeps its side open.
          auto [rest, end_error] = co_await ReadToEnd(*stream);
          EXPECT_EQ(rest, "");
          break;
        }
        case End::ServerFinFirst:
          co_await stream->Close();
          break;
        case End::SessionDiesMidCopy:
          conn->session()->Close();
          break;
      }
      CO_ASSERT_TRUE(co_await WaitFor([&] { return harness.progress.Count("done proxing ") == 2; }));
      CO_ASSERT_TRUE(co_await WaitFor([&] { return local_done; }));
      const std::string tunnel_addr = server->Address();
      EXPECT_EQ(DirectionLines(harness.progress.lines, tunnel_addr, "remote to local"), c.remote_to_local);
      EXPECT_EQ(DirectionLines(harness.progress.lines, local_addr, "local to remote"), c.local_to_remote);

      // The forward has returned: the end of the control stream ends the connection at once, and
      // the client dials again.
      if (c.end != End::SessionDiesMidCopy) {
        co_await conn->control()->Close();
        EXPECT_TRUE(
            co_await WaitFor([&] { return harness.CountChanges(ClientState::ClientDisconnected) == 1; }));
      }
      EXPECT_TRUE(co_await WaitFor([&] { return server->Connections() >= 2; }))
          << "the client did not connect again: " << ::testing::PrintToString(harness.ChangeTexts());
      co_await harness.Stop();
    });
    harness = ClientHarness{};
    tunnel_ = nullptr;
    server.reset();
  }
}

// Beyond the forwards allowed at once, a request's stream is closed at once (it is still opened:
// the server pairs streams with its requests in order), with one warning a second at most; once a
// forward ends, the next request is served again. Two limits allow forwards: the most at once,
// and the descriptors the process's budget has left for them.
TEST_F(ForwardTest, ForwardsBeyondTheLimitAreClosedWithAWarning) {
  struct Case {
    const char* name;
    std::function<void(tunnel::ClientConfig&)> limit;
  };
  const std::vector<Case> cases = {
      {"the most at once", [](tunnel::ClientConfig& config) { config.MaxForwards = 2; }},
      {"the descriptors left",
       [](tunnel::ClientConfig& config) {
         config.Descriptors = std::make_shared<DescriptorBudget>(7);
         config.DescriptorsPerForward = kDescriptorsPerProxiedForward;
       }},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    io.restart();
    RunTest([&]() -> net::awaitable<void> {
      EchoHttpService local(io.get_executor());
      Conn c = co_await Connect(local.Address(), kase.limit);
      CO_ASSERT_TRUE(c);
      auto first = co_await Announce(c, kHttpMessage);
      auto second = co_await Announce(c, kHttpMessage);
      CO_ASSERT_TRUE(first && second);
      for (int extra = 0; extra < 2; ++extra) {
        auto refused = co_await Announce(c, kHttpMessage);
        CO_ASSERT_TRUE(refused);
        auto [nothing, error] = co_await ReadToEnd(*refused);
        EXPECT_EQ(nothing, "");
        EXPECT_FALSE(error) << error.Text();
        co_await refused->Close();
      }
      EXPECT_EQ(
          harness.log.Count("WARNING  Closing stream 7: 2 forwards are running already, the most at once"), 1);
      EXPECT_EQ(harness.log.Count("WARNING  Closing stream"), 1) << "more than one warning a second";
      // The forwards that run still serve; when one ends, a new request is forwarded again.
      co_await ExpectEcho(*first, "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
      co_await first->Close();
      CO_ASSERT_TRUE(co_await WaitFor([&] { return harness.progress.Count("done proxing ") == 2; }));
      auto later = co_await Announce(c, kHttpMessage);
      CO_ASSERT_TRUE(later);
      co_await ExpectEcho(*later, "GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
      co_await later->Close();
      co_await second->Close();
      co_await harness.Stop();
    });
    harness = ClientHarness{};
    tunnel_ = nullptr;
    server.reset();
  }
}

// The drain lasts ten seconds in the product; the test shortens it to keep the suite quick.
TEST_F(ForwardTest, CloseGivesSlowHttpForwardsTheDrainLimit) {
  EXPECT_EQ(tunnel::ClientConfig().CloseDrainLimit, std::chrono::seconds(10));
  RunTest([&]() -> net::awaitable<void> {
    EchoHttpService local(io.get_executor());
    Conn c =
        co_await Connect(local.Address(), [](tunnel::ClientConfig& config) { config.CloseDrainLimit = 1s; });
    CO_ASSERT_TRUE(c);
    // A forward that never ends: the server neither finishes the request nor closes the stream.
    auto stream = co_await Announce(c, kHttpMessage);
    CO_ASSERT_TRUE(stream);
    co_await WriteAllTo(*stream, "GET / HTTP/1.1\r\n");
    const auto before = std::chrono::steady_clock::now();
    co_await harness.Stop();
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 900ms);
    EXPECT_TRUE(harness.log.Contains("INFO     Timeout waiting for connections to finish"));
    EXPECT_EQ(harness.changes.back().Current, ClientState::ClientClosed);
  });
}

}  // namespace
}  // namespace pravellix::testing
