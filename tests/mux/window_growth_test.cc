// Receive windows on the wire: they grow where the round trip makes the window the limit, and stay
// exactly as the protocol's fixed window on loopback or when the reader is the bottleneck.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "harness.h"

namespace pravellix::mux::testing {
namespace {

using MT = MuxFrameType;

struct GrowthCase {
  const char* name;
  std::chrono::microseconds round_trip;  // of the link the peer models
  bool reader_keeps_up;                  // reading before the data arrives, or only after all of it
  std::vector<uint32_t> updates;         // the deltas of the first two window updates on the wire
};

class WindowGrowthTest : public SessionFixture, public ::testing::WithParamInterface<GrowthCase> {
 protected:
  WindowGrowthTest() { grow_windows_ = true; }
};

// The peer models a sender held back by the window across a link: its answer to the SYN takes the
// round trip (and the handshake before the session measured the same); it sends half a window,
// waits for the update, then sends the other half. The second update grows the window when the
// data, not the reader, was what the stream waited for.
TEST_P(WindowGrowthTest, UpdatesOnTheWire) {
  const GrowthCase& c = GetParam();
  MuxConfig cfg;
  cfg.EnableKeepAlive = false;
  StartSession(cfg);
  Run([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    session_->NoteRoundTrip(c.round_trip);
    auto [s, err] = co_await session_->Open();
    if (!s) co_return;
    auto syn = co_await peer_->ReadFrame();
    EXPECT_TRUE(syn && syn->header.flags == FlagSYN);
    co_await Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(c.round_trip));
    co_await peer_->SendFrame(MT::WindowUpdate, FlagACK, 1, 0);
    auto read_bytes = [s](size_t n) -> net::awaitable<void> {
      std::vector<char> buf(65536);
      size_t read = 0;
      while (read < n) {
        auto [got, rerr] = co_await s->Read(net::buffer(buf.data(), std::min(buf.size(), n - read)));
        read += got;
        if (rerr) break;
      }
    };
    const std::string half = HeaderWire(MT::Data, 0, 1, 131072) + std::string(131072, 'w');
    std::vector<uint32_t> updates;
    auto next_update = [&]() -> net::awaitable<void> {
      auto f = co_await peer_->ReadFrame();
      EXPECT_TRUE(f && f->header.type == static_cast<uint8_t>(MT::WindowUpdate));
      if (f) updates.push_back(f->header.length);
    };
    // The session has taken everything sent before the ping when its reply comes.
    auto settle = [&]() -> net::awaitable<void> {
      co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 5);
      auto pong = co_await peer_->ReadFrame();
      EXPECT_TRUE(pong && pong->header.type == static_cast<uint8_t>(MT::Ping));
    };
    if (c.reader_keeps_up) {
      net::co_spawn(ex, read_bytes(262144), net::detached);
      co_await peer_->Send(half);
      co_await next_update();
      co_await peer_->Send(half);
      co_await next_update();
    } else {
      // The sender keeps the window full and the reader is always behind: data waits for it.
      co_await peer_->Send(half + half);
      co_await settle();
      co_await read_bytes(131072);
      co_await next_update();
      co_await peer_->Send(half);
      co_await settle();
      co_await read_bytes(131072);
      co_await next_update();
    }
    EXPECT_EQ(updates, c.updates) << c.name;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowGrowthTest,
    ::testing::Values(
        GrowthCase{"loopback", std::chrono::microseconds(50), true, {131072, 131072}},
        GrowthCase{"LAN", std::chrono::microseconds(500), true, {131072, 131072}},
        // Grown eightfold: the 2 MiB window less the 128 KiB the peer may still send.
        GrowthCase{"long link", std::chrono::milliseconds(30), true, {131072, 8 * 262144 - 131072}},
        GrowthCase{"long link, slow reader", std::chrono::milliseconds(30), false, {131072, 131072}}),
    [](const auto& info) { return std::to_string(info.index); });

// Many streams whose windows want to grow, and whose readers then stop: together they are granted
// no more than their initial windows plus the session's budget, whatever the peer sends.
TEST_F(SessionFixture, TheBudgetHoldsForAThousandStreamsWhoseReadersStop) {
  constexpr int kStreams = 1000;
  constexpr uint64_t kBudget = 8 << 20;
  grow_windows_ = true;
  MuxConfig cfg;
  cfg.EnableKeepAlive = false;
  cfg.GrownWindowBudget = kBudget;
  StartSession(cfg);
  Run(
      [&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        // A link so long that every stream below reads its half window well within two round trips.
        session_->NoteRoundTrip(std::chrono::seconds(5));
        // The peer opens the streams; the session accepts each and reads half a window, then stops.
        int finished = 0;
        net::co_spawn(
            ex,
            [&]() -> net::awaitable<void> {
              for (int i = 0; i < kStreams; ++i) {
                auto [s, aerr] = co_await session_->Accept();
                if (!s) co_return;
                net::co_spawn(
                    ex,
                    [&, s]() -> net::awaitable<void> {
                      std::vector<char> buf(65536);
                      size_t read = 0;
                      while (read < 131072) {
                        auto [n, rerr] = co_await s->Read(net::buffer(buf));
                        read += n;
                        if (rerr) break;
                      }
                      ++finished;
                    },
                    net::detached);
              }
            },
            net::detached);
        // The streams first, so that every reader waits for its data as on a real link; in batches
        // that the accept queue holds.
        int acks = 0;
        for (int batch = 0; batch < kStreams; batch += 100) {
          std::string syns;
          for (int i = batch; i < batch + 100; ++i) syns += HeaderWire(MT::WindowUpdate, FlagSYN, 2 * (i + 1), 0);
          co_await peer_->Send(syns);
          while (acks < batch + 100) {
            auto f = co_await peer_->ReadFrame(std::chrono::milliseconds(5000));
            if (!f) break;
            if (f->header.type == static_cast<uint8_t>(MT::WindowUpdate) && (f->header.flags & FlagACK)) ++acks;
          }
        }
        EXPECT_EQ(acks, kStreams);
        const std::string half(131072, 'h');
        for (int i = 0; i < kStreams; ++i) co_await peer_->Send(HeaderWire(MT::Data, 0, 2 * (i + 1), 131072) + half);
        for (int i = 0; i < 1000 && finished < kStreams; ++i) co_await Sleep(std::chrono::milliseconds(10));
        // Every window update the session sent, up to the reply to a ping sent behind them.
        co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 99);
        uint64_t granted = 0;
        for (;;) {
          auto f = co_await peer_->ReadFrame(std::chrono::milliseconds(5000));
          if (!f || f->header.type == static_cast<uint8_t>(MT::Ping)) break;
          if (f->header.type == static_cast<uint8_t>(MT::WindowUpdate)) granted += f->header.length;
        }
        EXPECT_EQ(finished, kStreams);
        // Each stream consumed half a window: an update returning only that is 131072 apiece.
        const uint64_t beyond = granted - uint64_t{131072} * kStreams;
        EXPECT_GT(beyond, 0u) << "no window grew";
        EXPECT_LE(beyond, kBudget);
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace pravellix::mux::testing
