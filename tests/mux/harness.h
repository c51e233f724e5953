// Test harness for the multiplexer: a session on one end of a loopback TCP connection and a raw
// peer on the other end that writes and checks exact frames. Everything runs on one io_context
// whose run time is bounded by a watchdog.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/api.h"
#include "mux/frame.h"
#include "support/run_bounded.h"

namespace pravellix::mux::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A frame as the raw peer saw it on the wire.
struct WireFrame {
  MuxFrameHeader header;
  std::string payload;
};

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string HeaderWire(MuxFrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  auto bytes = MuxFrameHeader::Make(type, flags, id, length).Encode();
  return std::string(bytes.begin(), bytes.end());
}

// Checks the frame's header in its text form, which names every field on failure.
inline void ExpectFrame(const std::optional<WireFrame>& f, MuxFrameType type, uint16_t flags, uint32_t id,
                        uint32_t length) {
  ASSERT_TRUE(f.has_value()) << "expected a frame " << MuxFrameHeader::Make(type, flags, id, length).String();
  EXPECT_EQ(f->header.String(), MuxFrameHeader::Make(type, flags, id, length).String());
}

// Sleeps on the current executor.
inline net::awaitable<void> Sleep(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// The peer end of the connection.
class RawPeer {
 public:
  explicit RawPeer(tcp::socket s) : socket_(std::move(s)) {}

  net::awaitable<bool> Send(std::string bytes) {
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(bytes), kTuple);
    co_return !ec;
  }
  net::awaitable<bool> SendFrame(MuxFrameType type, uint16_t flags, uint32_t id, uint32_t length,
                                 std::string payload = {}) {
    co_return co_await Send(HeaderWire(type, flags, id, length) + payload);
  }

  // The next frame, or nothing when the connection ended or `limit` passed first.
  net::awaitable<std::optional<WireFrame>> ReadFrame(std::chrono::milliseconds limit = 5000ms) {
    auto ex = co_await net::this_coro::executor;
    net::steady_timer watchdog(ex, limit);
    bool timed_out = false;
    watchdog.async_wait([&](boost::system::error_code ec) {
      if (!ec) {
        timed_out = true;
        socket_.cancel();
      }
    });
    std::optional<WireFrame> out;
    uint8_t raw[kHeaderSize];
    auto [ec, n] = co_await net::async_read(socket_, net::buffer(raw), kTuple);
    if (!ec) {
      WireFrame f{MuxFrameHeader::Decode(raw), {}};
      if (f.header.type == 0 && f.header.length > 0) {
        f.payload.resize(f.header.length);
        auto [ec2, n2] = co_await net::async_read(socket_, net::buffer(f.payload), kTuple);
        ec = ec2;
      }
      if (!ec) out = std::move(f);
    }
    watchdog.cancel();
    last_ec_ = ec;
    last_timed_out_ = timed_out;
    if (timed_out) {
      // Let the cancelled handler run before the timer goes out of scope.
      co_await Sleep(0ms);
    }
    co_return out;
  }

  // True when the session closed the connection (end of stream or reset) within `limit`,
  // skipping any frames before that.
  net::awaitable<bool> SeesEof(std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      auto f = co_await ReadFrame(limit);
      if (!f) {
        co_return !last_timed_out_ &&
            (last_ec_ == net::error::eof || last_ec_ == net::error::connection_reset);
      }
    }
  }

  tcp::socket& socket() { return socket_; }

 private:
  boost::system::error_code last_ec_;
  bool last_timed_out_ = false;
  tcp::socket socket_;
};

// A connected pair on 127.0.0.1: `a` for the session, `b` for the peer.
inline std::pair<tcp::socket, tcp::socket> LoopbackPair(net::io_context& ioc) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ioc), b(ioc);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// Collects the session's log lines.
struct LogCapture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogSink Sink() {
    return [l = lines](std::string_view line) { l->emplace_back(line); };
  }
  // The texts without the "YYYY/MM/DD HH:MM:SS " prefix and line feed; fails on a bad prefix.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& line : *lines) {
      EXPECT_GE(line.size(), 21u) << line;
      if (line.size() < 21) continue;
      EXPECT_EQ(line[4], '/') << line;
      EXPECT_EQ(line[7], '/') << line;
      EXPECT_EQ(line[10], ' ') << line;
      EXPECT_EQ(line[13], ':') << line;
      EXPECT_EQ(line[16], ':') << line;
      EXPECT_EQ(line[19], ' ') << line;
      EXPECT_EQ(line.back(), '\n') << line;
      out.push_back(line.substr(20, line.size() - 21));
    }
    return out;
  }
};

// Runs `body` on `ioc` until it finishes; one that outlives `limit` fails the test and is cancelled
// (support/run_bounded.h). Exceptions fail the test.
inline void RunBounded(net::io_context& ioc, std::function<net::awaitable<void>()> body,
                       std::chrono::seconds limit = 30s) {
  pravellix::testing::RunBounded(ioc, body, limit);
}

// A client session (or server with `role`) over a loopback pair, with a raw peer.
class SessionFixture : public ::testing::Test {
 protected:
  void StartSession(MuxConfig cfg = {}, Role role = Role::Client, std::string initial = {}) {
    auto [a, b] = LoopbackPair(ioc_);
    cfg.LogOutput = log_.Sink();
    // The frames these tests expect are the protocol's with its fixed window; on a loaded machine a
    // loopback round trip can look long enough to grow one. Growth has tests of its own.
    if (!grow_windows_) cfg.MaxGrownStreamWindow = 0;
    auto [s, err] = MuxSession::Create(std::move(a), &cfg, role, std::move(initial));
    ASSERT_FALSE(err) << err.Text();
    session_ = s;
    peer_ = std::make_unique<RawPeer>(std::move(b));
  }

  void Run(std::function<net::awaitable<void>()> body, std::chrono::seconds limit = 30s) {
    RunBounded(ioc_, std::move(body), limit);
  }

  void TearDown() override {
    if (session_) {
      session_->Close();
      RunBounded(
          ioc_, [s = session_]() -> net::awaitable<void> { co_await s->Done(); }, 10s);
      session_.reset();
    }
    peer_.reset();
    ioc_.restart();
    ioc_.run_for(200ms);
  }

  bool grow_windows_ = false;
  net::io_context ioc_;
  LogCapture log_;
  std::shared_ptr<MuxSession> session_;
  std::unique_ptr<RawPeer> peer_;
};

}  // namespace pravellix::mux::testing
