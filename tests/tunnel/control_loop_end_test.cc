// The end of a control loop as the tunnel server sees it on the wire: once the server has closed the
// control stream, the client says go-away (code Normal) on the session before it closes the
// connection, so a server can tell an orderly end from a lost connection. The server's side here
// speaks the multiplexer's frames by hand, so that every frame the client writes is seen in order.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "client_harness.h"
#include "loop_fixture.h"
#include "mux/frame.h"
#include "test_tunnel_server.h"

namespace pravellix::testing {
namespace {

using namespace std::chrono_literals;
using Conn = std::shared_ptr<ServerConnection>;
using mux::MuxFrameHeader;
using mux::MuxFrameType;

struct RawFrame {
  MuxFrameHeader header;
  std::string payload;  // data frames only

  bool Is(MuxFrameType type) const { return header.type == static_cast<uint8_t>(type); }
};

// The next frame the client wrote, or nothing once the connection has ended.
net::awaitable<std::optional<RawFrame>> ReadFrame(net::ip::tcp::socket& socket) {
  mux::HeaderBytes head{};
  auto [ec, n] = co_await net::async_read(socket, net::buffer(head), kAsTuple);
  if (ec) co_return std::nullopt;
  RawFrame frame{MuxFrameHeader::Decode(head.data()), {}};
  if (frame.Is(MuxFrameType::Data) && frame.header.length > 0) {
    if (frame.header.length > (1u << 20)) co_return std::nullopt;  // no client sends that much here
    frame.payload.resize(frame.header.length);
    auto [payload_ec, m] = co_await net::async_read(socket, net::buffer(frame.payload), kAsTuple);
    if (payload_ec) co_return std::nullopt;
  }
  co_return frame;
}

net::awaitable<bool> WriteFrame(ServerConnection& c, MuxFrameType type, uint16_t flags, uint32_t stream,
                                std::string_view payload = {}, uint32_t length = 0) {
  const auto head = MuxFrameHeader::Make(type, flags, stream,
                                         type == MuxFrameType::Data ? static_cast<uint32_t>(payload.size())
                                                                    : length)
                        .Encode();
  std::string bytes(reinterpret_cast<const char*>(head.data()), head.size());
  bytes.append(payload);
  co_return !co_await c.WriteRaw(bytes);
}

std::string Describe(const std::vector<RawFrame>& frames) {
  std::string out;
  for (const auto& f : frames) out += f.header.String() + "\n";
  return out;
}

class ControlLoopEndTest : public LoopTest {};

TEST_F(ControlLoopEndTest, ClientSaysGoAwayBeforeItClosesTheConnection) {
  RunTest([&]() -> net::awaitable<void> {
    std::vector<RawFrame> after_close;  // what the client wrote once the control stream was closed
    bool greeted = false, closed_by_client = false;
    TestTunnelServer server(io.get_executor(), [&](Conn c) -> net::awaitable<void> {
      if (co_await c->ReadRequest()) co_return;
      if (c->index() > 0) co_return;  // later attempts are refused by closing
      if (co_await c->WriteRaw("HTTP/1.1 200 Connected to Tunnel\r\n\r\n")) co_return;
      // The control stream's opening and the greeting, in however many frames they come.
      std::string greeting;
      while (greeting.size() < 16) {
        auto frame = co_await ReadFrame(c->socket());
        if (!frame) co_return;
        if (frame->header.stream_id == 1 && frame->Is(MuxFrameType::Data)) greeting += frame->payload;
      }
      EXPECT_EQ(greeting, "controlHandshake");
      if (!co_await WriteFrame(*c, MuxFrameType::WindowUpdate, mux::FlagACK, 1)) co_return;
      if (!co_await WriteFrame(*c, MuxFrameType::Data, 0, 1, "controlOk")) co_return;
      greeted = true;
      // The server ends the tunnel: the end of the control stream.
      if (!co_await WriteFrame(*c, MuxFrameType::Data, mux::FlagFIN, 1)) co_return;
      for (;;) {
        auto frame = co_await ReadFrame(c->socket());
        if (!frame) break;
        after_close.push_back(*frame);
      }
      closed_by_client = true;
    });
    ClientHarness h;
    h.Begin(io, h.Config(server.Address()));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return closed_by_client; }));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return h.CountChanges(ClientState::ClientDisconnected) == 1; }));
    co_await h.Stop();

    EXPECT_TRUE(greeted);
    CO_ASSERT_TRUE(!after_close.empty());
    // The go-away is the last frame: the connection ends right after it, and nothing is opened
    // on a session the client has given up.
    const RawFrame& last = after_close.back();
    EXPECT_TRUE(last.Is(MuxFrameType::GoAway)) << Describe(after_close);
    EXPECT_EQ(last.header.stream_id, 0u);
    EXPECT_EQ(last.header.flags, 0u);
    EXPECT_EQ(last.header.length, static_cast<uint32_t>(mux::MuxGoAwayCode::Normal));
    int go_aways = 0;
    for (const auto& f : after_close) go_aways += f.Is(MuxFrameType::GoAway);
    EXPECT_EQ(go_aways, 1) << Describe(after_close);
    EXPECT_EQ(h.Find(ClientState::ClientDisconnected)->Error.Text(), "EOF");
  });
}

}  // namespace
}  // namespace pravellix::testing
