// Session behaviour against a raw peer that writes and checks exact frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "harness.h"
#include "mux/errors.h"

namespace pravellix::mux::testing {
namespace {

using MT = MuxFrameType;

class MuxSessionTest : public SessionFixture {};

TEST_F(MuxSessionTest, WritesNothingUntilOpenThenSynOfOddIds) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    EXPECT_FALSE(co_await peer_->ReadFrame(200ms)) << "a new session must stay silent";
    auto [s1, e1] = co_await session_->Open();
    EXPECT_FALSE(e1);
    auto f = co_await peer_->ReadFrame();
    ExpectFrame(f, MT::WindowUpdate, FlagSYN, 1, 0);
    auto [s2, e2] = co_await session_->Open();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 3, 0);
    if (s1 && s2) {
      EXPECT_EQ(s1->StreamID(), 1u);
      EXPECT_EQ(s2->StreamID(), 3u);
      EXPECT_EQ(s1->LocalAddr(), session_->LocalAddr());
      EXPECT_EQ(s1->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
    }
  });
}

TEST_F(MuxSessionTest, ServerRoleOpensEvenIdsAndAcceptsWithAck) {
  StartSession({}, Role::Server);
  Run([&]() -> net::awaitable<void> {
    auto [s, e] = co_await session_->Open();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 2, 0);
    // The peer opens stream 1 and sends 5 bytes before it is accepted.
    co_await peer_->SendFrame(MT::WindowUpdate, FlagSYN, 1, 0);
    co_await peer_->SendFrame(MT::Data, 0, 1, 5, "hello");
    auto [in, ae] = co_await session_->Accept();
    EXPECT_FALSE(ae);
    if (!in) co_return;
    EXPECT_EQ(in->StreamID(), 1u);
    // The 5 bytes that arrived before the accept are granted back with the ACK.
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagACK, 1, 5);
    char buf[16];
    auto [n, re] = co_await in->Read(net::buffer(buf));
    EXPECT_EQ(std::string(buf, n), "hello");
    co_await in->Write(net::buffer("ok", 2));
    auto data = co_await peer_->ReadFrame();
    ExpectFrame(data, MT::Data, 0, 1, 2);
    if (data) {
      EXPECT_EQ(data->payload, "ok");
    }
  });
}

TEST_F(MuxSessionTest, InitialBytesAreParsedBeforeSocketBytes) {
  // A ping that arrived behind the handshake, then one from the socket.
  StartSession({}, Role::Client, HeaderWire(MT::Ping, FlagSYN, 0, 41));
  Run([&]() -> net::awaitable<void> {
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 42);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 41);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 42);
  });
}

TEST_F(MuxSessionTest, PingsAreAnsweredAndMeasured) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    // Stream ID is not examined on pings; unknown flag bits are ignored.
    co_await peer_->SendFrame(MT::Ping, FlagSYN | 0x40, 77, 9);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 9);

    bool done = false;
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          auto [rtt, err] = co_await session_->Ping();
          EXPECT_FALSE(err) << err.Text();
          EXPECT_GT(rtt.count(), 0);
          done = true;
        },
        net::detached);
    auto req = co_await peer_->ReadFrame();
    ExpectFrame(req, MT::Ping, FlagSYN, 0, 0);
    co_await peer_->SendFrame(MT::Ping, 0, 0, 12345);  // a value nobody waits for: ignored
    co_await peer_->SendFrame(MT::Ping, FlagACK, 0, 0);
    while (!done) co_await Sleep(5ms);
  });
  EXPECT_TRUE(log_.Texts().empty());
}

// Pings that arrive together are each answered, in the order they came.
TEST_F(MuxSessionTest, PingsSentTogetherGetEachTheirReply) {
  MuxConfig cfg;
  cfg.EnableKeepAlive = false;
  StartSession(cfg);
  Run([&]() -> net::awaitable<void> {
    co_await peer_->Send(HeaderWire(MT::Ping, FlagSYN, 0, 7) + HeaderWire(MT::Ping, FlagSYN, 0, 8) +
                         HeaderWire(MT::Ping, FlagSYN, 0, 9));
    for (uint32_t value : {7u, 8u, 9u}) ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, value);
  });
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{});
}

TEST_F(MuxSessionTest, KeepAliveEndsSessionWhenNoReplyComes) {
  MuxConfig cfg;
  cfg.KeepAliveInterval = 50ms;
  // The wait for the answer: long enough that a busy machine's stall between reading the first
  // ping and answering it does not end the session early.
  cfg.ConnectionWriteTimeout = 2s;
  StartSession(cfg);
  Run([&]() -> net::awaitable<void> {
    // The first keep-alive is answered; the second is not.
    auto first = co_await peer_->ReadFrame();
    ExpectFrame(first, MT::Ping, FlagSYN, 0, 0);
    co_await peer_->SendFrame(MT::Ping, FlagACK, 0, 0);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagSYN, 0, 1);
    EXPECT_TRUE(co_await peer_->SeesEof());
    co_await session_->Done();
  });
  EXPECT_TRUE(session_->IsClosed());
  EXPECT_EQ(session_->ShutdownError().Text(), "keepalive timeout");
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{"[ERR] yamux: keepalive failed: i/o deadline reached"});
}

TEST_F(MuxSessionTest, GoAwayCodes) {
  struct Case {
    uint32_t code;
    std::string shutdown;  // empty: the session goes on
    std::string log;
  };
  const Case cases[] = {
      {0, "", ""},
      {1, "yamux protocol error", "[ERR] yamux: received protocol error go away"},
      {2, "remote yamux internal error", "[ERR] yamux: received internal error go away"},
      {7, "unexpected go away received", "[ERR] yamux: received unexpected go away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    log_.lines->clear();
    StartSession();
    Run([&]() -> net::awaitable<void> {
      auto [s, e] = co_await session_->Open();
      ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 1, 0);
      co_await peer_->SendFrame(MT::GoAway, 0, 5 /* not examined */, c.code);
      if (c.shutdown.empty()) {
        // Existing streams go on; new ones are refused.
        co_await peer_->SendFrame(MT::Data, FlagACK, 1, 3, "abc");
        char buf[8];
        auto [n, re] = co_await s->Read(net::buffer(buf));
        EXPECT_EQ(std::string(buf, n), "abc");
        auto [s2, e2] = co_await session_->Open();
        EXPECT_EQ(e2.Text(), "remote end is not accepting connections");
        auto [w, we] = co_await s->Write(net::buffer("x", 1));
        EXPECT_FALSE(we);
        ExpectFrame(co_await peer_->ReadFrame(), MT::Data, 0, 1, 1);
      } else {
        co_await session_->Done();
        char none[1];
        auto [n, re] = co_await s->Read(net::buffer(none, 0));
        EXPECT_EQ(re, EofError());
      }
    });
    EXPECT_EQ(session_->IsClosed(), !c.shutdown.empty());
    if (!c.shutdown.empty()) {
      EXPECT_EQ(session_->ShutdownError().Text(), c.shutdown);
      EXPECT_EQ(log_.Texts(), std::vector<std::string>{c.log});
    } else {
      EXPECT_TRUE(log_.Texts().empty());
    }
    TearDown();
  }
}

TEST_F(MuxSessionTest, BadHeadersEndTheSessionWithoutGoAway) {
  struct Case {
    std::string wire;
    std::string shutdown;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {Bytes({1, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}),
       "invalid protocol version",
       {"[ERR] yamux: Invalid protocol version: 1"}},
      {Bytes({0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "invalid msg type", {}},
      // A header cut short by the end of the connection.
      {Bytes({0, 2, 0}), "unexpected EOF", {"[ERR] yamux: Failed to read header: unexpected EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shutdown);
    log_.lines->clear();
    StartSession();
    Run([&]() -> net::awaitable<void> {
      co_await peer_->Send(c.wire);
      if (c.wire.size() < kHeaderSize) peer_->socket().shutdown(tcp::socket::shutdown_send);
      EXPECT_TRUE(co_await peer_->SeesEof());  // and no frame before it
      co_await session_->Done();
    });
    EXPECT_EQ(session_->ShutdownError().Text(), c.shutdown);
    EXPECT_EQ(log_.Texts(), c.log);
    TearDown();
  }
}

TEST_F(MuxSessionTest, PeerClosingEndsSessionQuietlyAndStreamsReadEof) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto [s, e] = co_await session_->Open();
    co_await peer_->ReadFrame();
    co_await peer_->SendFrame(MT::Data, FlagACK, 1, 4, "last");
    peer_->socket().close();
    char buf[8];
    auto [n, re] = co_await s->Read(net::buffer(buf));
    EXPECT_EQ(std::string(buf, n), "last");
    auto [n2, re2] = co_await s->Read(net::buffer(buf));
    EXPECT_EQ(n2, 0u);
    EXPECT_EQ(re2, EofError());
    co_await session_->Done();
    auto [w, we] = co_await s->Write(net::buffer("x", 1));
    EXPECT_EQ(we.Text(), "stream closed");
    auto [s2, e2] = co_await session_->Open();
    EXPECT_EQ(e2.Text(), "session shutdown");
  });
  EXPECT_TRUE(log_.Texts().empty());
}

// A protocol error of the peer is answered with a protocol-error go-away, and then the session ends
// with its own error and one log line.
TEST_F(MuxSessionTest, ProtocolErrorsSendGoAwayAndEndTheSession) {
  struct Case {
    std::string name;
    bool open_first;  // this side opens stream 1 (and the peer reads its SYN) before the error
    std::function<net::awaitable<void>(RawPeer&)> provoke;
    std::string shutdown;
    std::string log;
  };
  const Case cases[] = {
      {"duplicate SYN", false,
       [](RawPeer& peer) -> net::awaitable<void> {
         co_await peer.SendFrame(MT::WindowUpdate, FlagSYN, 2, 0);
         co_await peer.SendFrame(MT::WindowUpdate, FlagSYN, 2, 0);
       },
       "duplicate stream initiated", "[ERR] yamux: duplicate stream declared"},
      {"receive window exceeded", true,
       [](RawPeer& peer) -> net::awaitable<void> {
         co_await peer.SendFrame(MT::Data, 0, 1, 262145, std::string(262145, 'z'));
       },
       "recv window exceeded",
       "[ERR] yamux: receive window exceeded (stream: 1, remain: 262144, recv: 262145)"},
      {"FIN in a state that allows none", true,
       [](RawPeer& peer) -> net::awaitable<void> {
         co_await peer.SendFrame(MT::WindowUpdate, FlagACK | FlagFIN, 1, 0);
         co_await peer.SendFrame(MT::Data, FlagFIN, 1, 0);
       },
       "unexpected flag", "[ERR] yamux: unexpected FIN flag in state 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines->clear();
    StartSession();
    Run([&]() -> net::awaitable<void> {
      std::shared_ptr<MuxStream> opened;
      if (c.open_first) {
        auto [s, e] = co_await session_->Open();
        opened = s;
        co_await peer_->ReadFrame();
      }
      co_await c.provoke(*peer_);
      ExpectFrame(co_await peer_->ReadFrame(), MT::GoAway, 0, 0, 1);
      EXPECT_TRUE(co_await peer_->SeesEof());
      co_await session_->Done();
    });
    EXPECT_EQ(session_->ShutdownError().Text(), c.shutdown);
    EXPECT_EQ(log_.Texts(), std::vector<std::string>{c.log});
    TearDown();
  }
}

TEST_F(MuxSessionTest, BacklogOverflowResetsTheExtraStream) {
  MuxConfig cfg;
  cfg.AcceptBacklog = 2;
  StartSession(cfg);
  std::vector<uint32_t> refused;  // as the refusal hook hears of them
  session_->SetRefusalHook([&](uint32_t id) { refused.push_back(id); });
  Run([&]() -> net::awaitable<void> {
    for (uint32_t id : {2u, 4u, 6u}) co_await peer_->SendFrame(MT::WindowUpdate, FlagSYN, id, 0);
    // Data for the refused stream is discarded.
    co_await peer_->SendFrame(MT::Data, 0, 6, 3, "xyz");
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagRST, 6, 0);
    auto [a, ae] = co_await session_->Accept();
    EXPECT_FALSE(ae);
    if (a) {
      EXPECT_EQ(a->StreamID(), 2u);
    }
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagACK, 2, 0);
  });
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{
                "[WARN] yamux: backlog exceeded, forcing connection reset",
                "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:6 Length:0",
                "[WARN] yamux: Discarding data for stream: 6"}));
  EXPECT_EQ(refused, std::vector<uint32_t>{6});
  session_->SetRefusalHook({});  // `refused` ends with this body, the session later
}

// With a stream limit (the service's setting), a SYN beyond it is refused with RST however many
// the accept queue could still take, and the refusal hook hears of it at once; a stream that ends
// makes room again.
TEST_F(MuxSessionTest, StreamLimitResetsStreamsBeyondIt) {
  MuxConfig cfg;
  cfg.MaxStreams = 2;
  StartSession(cfg, Role::Server);
  std::vector<uint32_t> refused;
  session_->SetRefusalHook([&](uint32_t id) { refused.push_back(id); });
  Run([&]() -> net::awaitable<void> {
    for (uint32_t id : {1u, 3u, 5u, 7u}) co_await peer_->SendFrame(MT::WindowUpdate, FlagSYN, id, 0);
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagRST, 5, 0);
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagRST, 7, 0);
    // Before the streams queued ahead of them are accepted.
    EXPECT_EQ(refused, (std::vector<uint32_t>{5, 7}));
    auto [first, e1] = co_await session_->Accept();
    if (!first) co_return;
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagACK, 1, 0);
    co_await first->Reset();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagRST, 1, 0);
    co_await peer_->SendFrame(MT::WindowUpdate, FlagSYN, 9, 0);
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 1);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 1);  // 9 was taken: no RST
  });
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(refused, (std::vector<uint32_t>{5, 7}));
  session_->SetRefusalHook({});
  auto texts = log_.Texts();
  // One warning a second at most; the SYN frames of the refused streams then find no stream.
  EXPECT_EQ(
      std::count(texts.begin(), texts.end(), "[WARN] yamux: 2 streams open, the limit: refusing stream 5"),
      1);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find("the limit") != std::string::npos; }),
            1);
}

// A peer that floods pings while it reads nothing gets every reply, in order, once it reads again:
// meanwhile the session stops reading at its bound of owed replies, and nothing is logged.
TEST_F(MuxSessionTest, PingFloodFromAPeerThatDoesNotReadGetsEveryReplyInOrder) {
  constexpr uint32_t kPings = 20000;
  auto [a, b] = LoopbackPair(ioc_);
  // Small buffers, so that the session's writes stall as soon as the peer stops reading.
  a.set_option(net::socket_base::send_buffer_size(4096));
  b.set_option(net::socket_base::receive_buffer_size(4096));
  MuxConfig cfg;
  cfg.LogOutput = log_.Sink();
  cfg.EnableKeepAlive = false;
  auto [session, err] = MuxSession::Create(std::move(a), &cfg, Role::Client);
  ASSERT_FALSE(err);
  session_ = session;
  peer_ = std::make_unique<RawPeer>(std::move(b));
  Run([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    // A stream write the peer does not read fills the connection first.
    auto [s, oerr] = co_await session_->Open();
    if (!s) co_return;
    std::string big(262144, 'd');
    net::co_spawn(
        ex, [s, &big]() -> net::awaitable<void> { co_await s->Write(net::buffer(big)); }, net::detached);
    co_await Sleep(50ms);
    // The flood backs up once the session owes its bound of replies, so it is sent alongside.
    auto pings = std::make_shared<std::string>();
    for (uint32_t v = 0; v < kPings; ++v) *pings += HeaderWire(MT::Ping, FlagSYN, 0, v);
    bool flood_sent = false;
    net::co_spawn(
        ex,
        [&, pings]() -> net::awaitable<void> {
          co_await peer_->Send(*pings);
          flood_sent = true;
        },
        net::detached);
    // A ping of the session's own is answered only after everything the peer sent was read.
    bool pinged = false;
    net::co_spawn(
        ex,
        [&]() -> net::awaitable<void> {
          co_await session_->Ping();
          pinged = true;
        },
        net::detached);
    co_await Sleep(50ms);
    // Now the peer reads: every ping's reply, in order.
    size_t replies = 0;
    bool in_order = true;
    size_t data = 0;
    bool own_ping_seen = false;
    uint32_t own_ping = 0;
    while (!own_ping_seen || replies < kPings || data < big.size()) {
      auto f = co_await peer_->ReadFrame(10000ms);
      if (!f) break;
      if (f->header.type == static_cast<uint8_t>(MT::Ping) && f->header.flags == FlagACK) {
        in_order = in_order && f->header.length == replies;
        ++replies;
      } else if (f->header.type == static_cast<uint8_t>(MT::Ping)) {
        own_ping_seen = true;
        own_ping = f->header.length;
      } else if (f->header.type == static_cast<uint8_t>(MT::Data)) {
        data += f->payload.size();
      }
    }
    // The answer to the session's ping goes behind the whole flood (one writer on the socket).
    for (int i = 0; i < 100 && !flood_sent; ++i) co_await Sleep(10ms);
    if (own_ping_seen && flood_sent) co_await peer_->SendFrame(MT::Ping, FlagACK, 0, own_ping);
    EXPECT_TRUE(own_ping_seen);
    EXPECT_EQ(replies, kPings);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(flood_sent);
    EXPECT_EQ(data, big.size());
    for (int i = 0; i < 100 && !pinged; ++i) co_await Sleep(10ms);
    EXPECT_TRUE(pinged);
  });
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{});
}

TEST_F(MuxSessionTest, AfterLocalGoAwayIncomingStreamsAreRefused) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    EXPECT_FALSE(co_await session_->GoAway());
    ExpectFrame(co_await peer_->ReadFrame(), MT::GoAway, 0, 0, 0);
    co_await peer_->SendFrame(MT::WindowUpdate, FlagSYN, 2, 0);
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagRST, 2, 0);
  });
  // The SYN frame itself then finds no stream.
  EXPECT_EQ(log_.Texts(),
            std::vector<std::string>{
                "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:2 Length:0"});
}

// A session that accepts no streams (the tunnel client's) resets every stream the peer opens at
// once and keeps nothing of it, neither the stream nor the data that came with its SYN: a peer
// cannot pin a backlog of streams and buffers. Its own streams work on, and the refusals cost one
// log line a second at most.
TEST_F(MuxSessionTest, SessionThatAcceptsNoStreamsResetsThePeersAtOnce) {
  MuxConfig cfg;
  cfg.AcceptStreams = false;
  StartSession(cfg);
  constexpr uint32_t kStreams = 300;
  Run([&]() -> net::awaitable<void> {
    auto [own, open_error] = co_await session_->Open();
    EXPECT_FALSE(open_error);
    if (!own) co_return;
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 1, 0);
    const std::string data(4096, 'p');
    std::string flood;
    for (uint32_t i = 0; i < kStreams; ++i) {
      flood += HeaderWire(MT::Data, FlagSYN, 2 * (i + 1), static_cast<uint32_t>(data.size())) + data;
    }
    EXPECT_TRUE(co_await peer_->Send(flood));
    for (uint32_t i = 0; i < kStreams; ++i) {
      ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagRST, 2 * (i + 1), 0);
    }
    EXPECT_EQ(session_->StreamCount(), 1u) << "only the session's own stream is held";
    // What a peer sends on its streams before it sees their resets is dropped quietly.
    co_await peer_->SendFrame(MT::Data, 0, 2, 3, "abc");
    co_await peer_->SendFrame(MT::WindowUpdate, FlagFIN, 4, 0);

    co_await peer_->SendFrame(MT::Data, FlagACK, 1, 5, "hello");
    char buf[8];
    auto [n, read_error] = co_await own->Read(net::buffer(buf));
    EXPECT_EQ(std::string(buf, n), "hello");
    auto [written, write_error] = co_await own->Write(net::buffer(std::string_view("back")));
    EXPECT_FALSE(write_error);
    auto echoed = co_await peer_->ReadFrame();
    ExpectFrame(echoed, MT::Data, 0, 1, 4);
    if (echoed) {
      EXPECT_EQ(echoed->payload, "back");
    }
  });
  EXPECT_FALSE(session_->IsClosed());
  const auto texts = log_.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "[WARN] yamux: reset stream 2 opened by the peer: this side accepts no streams");
  for (const std::string& text : texts) {
    EXPECT_NE(text.find("this side accepts no streams"), std::string::npos) << text;
  }
  EXPECT_LE(texts.size(), 3u) << "one line a second at most";
}

TEST_F(MuxSessionTest, AckWithoutInflightEntryIsLoggedOnly) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto [s, e] = co_await session_->Open();
    co_await peer_->ReadFrame();
    co_await peer_->SendFrame(MT::WindowUpdate, FlagACK, 1, 0);
    co_await peer_->SendFrame(MT::WindowUpdate, FlagACK, 1, 0);
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 3);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 3);
  });
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{
                "[ERR] yamux: established stream without inflight SYN (no tracking entry)",
                "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)"}));
}

TEST_F(MuxSessionTest, CloseWakesEveryWaiter) {
  MuxConfig cfg;
  cfg.AcceptBacklog = 1;  // the second open waits for a slot
  StartSession(cfg);
  Run([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto [s, e] = co_await session_->Open();
    co_await peer_->ReadFrame();
    if (!s) co_return;
    // Use up the send window so that a write waits.
    std::string big(262144, 'w');
    co_await s->Write(net::buffer(big));
    int finished = 0;
    std::vector<std::string> results;
    auto track = [&](std::function<net::awaitable<std::string>()> op) {
      net::co_spawn(
          ex,
          [&, op]() -> net::awaitable<void> {
            results.push_back(co_await op());
            ++finished;
          },
          net::detached);
    };
    track([&]() -> net::awaitable<std::string> {
      auto [st, err] = co_await session_->Accept();
      co_return "accept:" + err.Text();
    });
    track([&]() -> net::awaitable<std::string> {
      auto [st, err] = co_await session_->Open();
      co_return "open:" + err.Text();
    });
    track([&]() -> net::awaitable<std::string> {
      auto [rtt, err] = co_await session_->Ping();
      co_return "ping:" + err.Text();
    });
    track([&]() -> net::awaitable<std::string> {
      char buf[4];
      auto [n, err] = co_await s->Read(net::buffer(buf));
      co_return "read:" + err.Text();
    });
    track([&]() -> net::awaitable<std::string> {
      auto [n, err] = co_await s->Write(net::buffer("more", 4));
      co_return "write:" + err.Text();
    });
    // Every operation is waiting once the peer has seen the ping's frame: the others started in the
    // same turn and wait without sending anything (the open waits for a slot).
    bool ping_seen = false;
    while (!ping_seen) {
      auto f = co_await peer_->ReadFrame();
      if (!f) break;
      ping_seen = f->header.type == static_cast<uint8_t>(MT::Ping);
    }
    EXPECT_TRUE(ping_seen);
    EXPECT_EQ(finished, 0);
    session_->Close();
    session_->Close();  // harmless
    co_await session_->Done();
    while (finished < 5) co_await Sleep(5ms);
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results,
              (std::vector<std::string>{"accept:session shutdown", "open:session shutdown",
                                        "ping:session shutdown", "read:EOF", "write:stream closed"}));
  });
  EXPECT_EQ(session_->ShutdownError().Text(), "session shutdown");
}

TEST_F(MuxSessionTest, FramesForMissingStreamsAreLoggedAndSkipped) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    co_await peer_->SendFrame(MT::Data, 0, 9, 5000, std::string(5000, 'd'));
    co_await peer_->SendFrame(MT::WindowUpdate, FlagFIN, 3, 0);
    co_await peer_->SendFrame(MT::Data, 0, 11, 0);
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 1);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 1);
  });
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{
                "[WARN] yamux: Discarding data for stream: 9",
                "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:3 Length:0",
                "[WARN] yamux: frame for missing stream: Vsn:0 Type:0 Flags:0 StreamID:11 Length:0"}));
}

TEST_F(MuxSessionTest, CreateRefusesBadSettings) {
  auto [a, b] = LoopbackPair(ioc_);
  MuxConfig cfg;
  cfg.MaxStreamWindowSize = 1000;
  auto [s, err] = MuxSession::Create(std::move(a), &cfg, Role::Client);
  EXPECT_FALSE(s);
  EXPECT_EQ(err.Text(), "MaxStreamWindowSize must be larger than 262144");
}

}  // namespace
}  // namespace pravellix::mux::testing
