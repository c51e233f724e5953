// Who may use the proxy: only connections this process's forwarding made to it. A plain connection
// from elsewhere on the machine, with a well-formed request and the forwarding headers, is closed
// unread and never reaches its target; the refusal is logged once a second at most.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

#include "proxy_harness.h"

namespace pravellix::proxy::testing {
namespace {

namespace net = boost::asio;

// A target that counts its connections and answers every request "200 hello".
struct CountingTarget {
  std::atomic<int> connections{0};
  ScriptedTarget target{[this](tcp::socket& connection) {
    ++connections;
    for (;;) {
      auto request = ReadRequest(connection);
      if (request.method_string().empty()) return;
      if (!WriteRaw(connection, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")) return;
    }
  }};
};

std::string RequestFor(const std::string& host_port) {
  return "GET /secret HTTP/1.1\r\nHost: example.test\r\nX-Forwarded-Host: " + host_port +
         "\r\nX-Forwarded-Proto: http\r\nConnection: close\r\n\r\n";
}

class ProxyCallersTest : public ::testing::Test {
 protected:
  Watchdog watchdog_{std::chrono::seconds(120)};
  ProxyHarness harness_;
  std::uint16_t port_ = harness_.StartProxy();
};

TEST_F(ProxyCallersTest, AForeignConnectionGetsNothingAndReachesNoTarget) {
  CountingTarget target;
  EXPECT_EQ(RawExchange(port_, RequestFor(target.target.HostPort()), Caller::kForeign), "");
  EXPECT_EQ(RawExchange(port_, RequestFor(target.target.HostPort()), Caller::kForeign), "");
  EXPECT_EQ(target.connections.load(), 0);
  // One warning for the two refusals within a second, naming the peer.
  auto entries = harness_.WaitForLogEntries(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  entries = harness_.LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string text = entries[0].substr(kPrefixSize);
  EXPECT_EQ(text.rfind("WARNING: refused a foreign connection from 127.0.0.1:", 0), 0u) << text;
  EXPECT_NE(text.find(": only this program's tunnels may use the proxy"), std::string::npos) << text;

  // The forwarding's own connection is served as ever.
  auto answer = Fetch(port_, ForwardedRequest(http::verb::get, "/ok", target.target.HostPort()));
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), "hello");
  EXPECT_EQ(target.connections.load(), 1);
}

// The check holds under concurrency: 200 forwarded requests and 200 foreign connections at once.
TEST_F(ProxyCallersTest, ForwardedAndForeignConnectionsAtOnce) {
  constexpr int kEach = 200;
  CountingTarget target;
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&] {
      auto answer = Fetch(port_, ForwardedRequest(http::verb::get, "/ok", target.target.HostPort()));
      if (answer.result_int() == 200 && answer.body() == "hello") ++answered;
    });
    threads.emplace_back([&] {
      if (RawExchange(port_, RequestFor(target.target.HostPort()), Caller::kForeign).empty()) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kEach);
  EXPECT_EQ(refused.load(), kEach);
  EXPECT_EQ(target.connections.load(), kEach) << "a foreign connection reached the target";
}

}  // namespace
}  // namespace pravellix::proxy::testing
