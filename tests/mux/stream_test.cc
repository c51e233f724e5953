// Stream reads, writes, closes, windows and deadlines against a raw peer.
#include <gtest/gtest.h>

#include "harness.h"
#include "mux/errors.h"

namespace pravellix::mux::testing {
namespace {

using MT = MuxFrameType;

// A session whose stream 1 is open and acknowledged by the raw peer.
class MuxStreamTest : public SessionFixture {
 protected:
  net::awaitable<std::shared_ptr<MuxStream>> OpenAcked() {
    auto [s, err] = co_await session_->Open();
    EXPECT_FALSE(err) << err.Text();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 1, 0);
    co_await peer_->SendFrame(MT::WindowUpdate, FlagACK, 1, 0);
    co_return s;
  }

  net::awaitable<std::string> ReadAll(MuxStream& s, size_t n) {
    std::string out;
    std::vector<char> buf(65536);
    while (out.size() < n) {
      auto [got, err] = co_await s.Read(net::buffer(buf.data(), std::min(buf.size(), n - out.size())));
      out.append(buf.data(), got);
      if (err) break;
    }
    co_return out;
  }
};

TEST_F(MuxStreamTest, WriteStopsAtTheWindowAndResumesOnUpdate) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    std::string payload(300000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    size_t written = 0;
    Error werr;
    bool done = false;
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          std::tie(written, werr) = co_await s->Write(net::buffer(payload));
          done = true;
        },
        net::detached);
    std::string seen;
    while (seen.size() < 262144) {
      auto f = co_await peer_->ReadFrame();
      if (!f) break;
      EXPECT_EQ(f->header.type, 0);
      EXPECT_EQ(f->header.flags, 0);
      seen += f->payload;
    }
    EXPECT_EQ(seen.size(), 262144u);
    EXPECT_FALSE(co_await peer_->ReadFrame(200ms)) << "nothing beyond the window";
    EXPECT_FALSE(done);
    co_await peer_->SendFrame(MT::WindowUpdate, 0, 1, 100000);
    while (seen.size() < payload.size()) {
      auto f = co_await peer_->ReadFrame();
      if (!f) break;
      seen += f->payload;
    }
    while (!done) co_await Sleep(5ms);
    EXPECT_EQ(written, payload.size());
    EXPECT_FALSE(werr);
    EXPECT_TRUE(seen == payload);
  });
}

TEST_F(MuxStreamTest, WindowUpdateAfterHalfTheWindowIsConsumed) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    co_await peer_->SendFrame(MT::Data, 0, 1, 131071, std::string(131071, 'a'));
    EXPECT_EQ((co_await ReadAll(*s, 131071)).size(), 131071u);
    // One byte short of half: no update yet, so the next frame the peer sees is the ping reply.
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 1);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 1);
    co_await peer_->SendFrame(MT::Data, 0, 1, 1, "b");
    EXPECT_EQ(co_await ReadAll(*s, 1), "b");
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, 0, 1, 131072);
  });
}

// Window comes back only for bytes that reads took out of the buffer, never for bytes still
// waiting in it: otherwise a fast sender outruns a slow reader and the buffer grows without bound.
TEST_F(MuxStreamTest, WindowIsNotGrantedForBytesStillBuffered) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    co_await peer_->SendFrame(MT::Data, 0, 1, 262144, std::string(262144, 'a'));
    EXPECT_EQ((co_await ReadAll(*s, 16384)).size(), 16384u);
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 7);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 7);
    EXPECT_EQ((co_await ReadAll(*s, 131072 - 16384)).size(), 131072u - 16384);
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, 0, 1, 131072);
    // The granted half arrives while the other half is still unread: the buffer holds one window.
    co_await peer_->SendFrame(MT::Data, 0, 1, 131072, std::string(131072, 'b'));
    EXPECT_EQ((co_await ReadAll(*s, 1)).size(), 1u);
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 8);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 8);
  });
}

// A frame may be a whole window long. Its first part reaches the reader while the rest is still on
// the way, the window comes back for what was read, and the window stays exact: the peer may
// spend the returned half as soon as the frame it was cut from has ended.
TEST_F(MuxStreamTest, ReaderGetsAFramesFirstPartBeforeTheRestArrives) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    std::string payload(262144, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 1000);
    co_await peer_->Send(HeaderWire(MT::Data, 0, 1, 262144) + payload.substr(0, 131072));
    EXPECT_TRUE(co_await ReadAll(*s, 131072) == payload.substr(0, 131072));
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, 0, 1, 131072);
    co_await peer_->Send(payload.substr(131072));
    co_await peer_->SendFrame(MT::Data, 0, 1, 131072, std::string(131072, 'z'));
    EXPECT_TRUE(co_await ReadAll(*s, 131072) == payload.substr(131072));
    EXPECT_EQ(co_await ReadAll(*s, 131072), std::string(131072, 'z'));
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 9);
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, 0, 1, 131072);
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, 0, 1, 131072);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 9);
    EXPECT_EQ(log_.lines->size(), 0u) << "no window error";
  });
}

// A frame's payload that arrives in two segments reaches a reader with room for all of it only
// once it is whole: a reply read in one call (the control stream's greeting) is never cut short.
TEST_F(MuxStreamTest, AReadWaitsForTheWholeFrameUnlessItsBufferFillsFirst) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    std::string got;
    bool done = false;
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          std::vector<char> buf(4096);
          auto [n, err] = co_await s->Read(net::buffer(buf));
          got.assign(buf.data(), n);
          done = true;
        },
        net::detached);
    co_await peer_->Send(HeaderWire(MT::Data, 0, 1, 9) + "contr");
    // Nothing can mark the middle of a frame on the wire: give the session time to take the first
    // segment (a slow session only makes this check pass without looking).
    co_await Sleep(50ms);
    EXPECT_FALSE(done) << "read returned part of a frame: " << got;
    co_await peer_->Send("olOk");
    for (int i = 0; i < 200 && !done; ++i) co_await Sleep(5ms);
    EXPECT_EQ(got, "controlOk");
    // A reader whose buffer the arriving part fills takes it at once.
    co_await peer_->Send(HeaderWire(MT::Data, 0, 1, 10) + "abcd");
    std::vector<char> small(4);
    auto [n, err] = co_await s->Read(net::buffer(small));
    EXPECT_EQ(std::string(small.data(), n), "abcd");
    co_await peer_->Send("efghij");
    EXPECT_EQ(co_await ReadAll(*s, 6), "efghij");
  });
}

// A connection cut in the middle of a frame: what came of it is read, then the stream ends, and
// the session reports the cut.
TEST_F(MuxStreamTest, ConnectionCutInsideAFrameEndsTheStreamAfterWhatCame) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    co_await peer_->Send(HeaderWire(MT::Data, 0, 1, 100000) + std::string(30000, 'q'));
    EXPECT_EQ(co_await ReadAll(*s, 30000), std::string(30000, 'q'));
    peer_->socket().close();
    std::vector<char> buf(1024);
    auto [got, err] = co_await s->Read(net::buffer(buf));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(err) << "the stream ends";
    co_await session_->Done();
    bool reported = false;
    for (const std::string& text : log_.Texts()) {
      if (text == "[ERR] yamux: Failed to read stream data: unexpected EOF") reported = true;
    }
    EXPECT_TRUE(reported);
  });
}

TEST_F(MuxStreamTest, ReadsBufferedDataThenEofAfterFin) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    // Data with FIN in one frame, with a flag bit above the known ones.
    co_await peer_->SendFrame(MT::Data, FlagFIN | 0x100, 1, 10, "0123456789");
    char buf[4];
    std::string got;
    for (;;) {
      auto [n, err] = co_await s->Read(net::buffer(buf));
      got.append(buf, n);
      if (err) {
        EXPECT_EQ(err, EofError());
        EXPECT_EQ(n, 0u);
        break;
      }
    }
    EXPECT_EQ(got, "0123456789");
    auto [n, err] = co_await s->Read(net::buffer(buf));
    EXPECT_EQ(err, EofError());
    // Writing still works after the peer's half close.
    auto [w, we] = co_await s->Write(net::buffer("ok", 2));
    EXPECT_FALSE(we);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Data, 0, 1, 2);
  });
}

// Both closes send one FIN and refuse further writes. They differ in reading: after Close a read
// ends at once (what is buffered first), and a reader already waiting is woken; after CloseWrite the
// stream still receives until the peer's FIN.
TEST_F(MuxStreamTest, CloseAndCloseWriteSendOneFinAndDifferInReading) {
  struct Case {
    const char* name;
    bool keeps_reading;
  };
  for (const Case& c : {Case{"Close", false}, Case{"CloseWrite", true}}) {
    SCOPED_TRACE(c.name);
    if (session_) TearDown();
    StartSession();
    Run([&]() -> net::awaitable<void> {
      auto s = co_await OpenAcked();
      // A reader waits before the close: only the close can end its wait.
      std::string waiting_read;
      Error waiting_error;
      bool waiting_done = false;
      net::co_spawn(
          co_await net::this_coro::executor,
          [&]() -> net::awaitable<void> {
            waiting_read = co_await ReadAll(*s, 5);
            waiting_done = true;
          },
          net::detached);
      co_await Sleep(0ms);
      if (c.keeps_reading) {
        co_await s->CloseWrite();
        co_await s->CloseWrite();
      } else {
        co_await s->Close();
        co_await s->Close();
      }
      ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagFIN, 1, 0);
      auto [w, we] = co_await s->Write(net::buffer("x", 1));
      EXPECT_EQ(we.Text(), "stream closed");
      EXPECT_EQ(w, 0u);
      // The peer answers and then closes its side; the Ping round trip makes sure the receive loop
      // has taken both frames before the reader is looked at.
      co_await peer_->SendFrame(MT::Data, 0, 1, 5, "reply");
      co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 4);
      ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 4);
      if (c.keeps_reading) {
        for (int i = 0; i < 200 && !waiting_done; ++i) co_await Sleep(1ms);
        EXPECT_EQ(waiting_read, "reply");
      } else {
        EXPECT_TRUE(waiting_done) << "a read waiting on a stream closed here was not ended";
        EXPECT_EQ(waiting_read, "");
        // Bytes that arrive after the close are still handed out, then the end follows at once.
        EXPECT_EQ(co_await ReadAll(*s, 5), "reply");
      }
      co_await peer_->SendFrame(MT::WindowUpdate, FlagFIN, 1, 0);
      char buf[4];
      auto [n, err] = co_await s->Read(net::buffer(buf));
      EXPECT_EQ(err, EofError());
      // Both sides closed: the stream is gone, the next open is stream 3.
      auto [s3, e3] = co_await session_->Open();
      ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 3, 0);
    });
    EXPECT_TRUE(log_.Texts().empty());
  }
}

// A Close after CloseWrite ends the reading too, and sends nothing more.
TEST_F(MuxStreamTest, CloseAfterCloseWriteEndsAWaitingRead) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    co_await s->CloseWrite();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagFIN, 1, 0);
    bool done = false;
    Error err;
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          char buf[4];
          auto [n, e] = co_await s->Read(net::buffer(buf));
          err = e;
          done = true;
        },
        net::detached);
    co_await Sleep(0ms);
    EXPECT_FALSE(done);
    co_await s->Close();
    co_await Sleep(0ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(err, EofError());
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 1);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 1);  // no second FIN before it
  });
}

// Reset (the service's refusal of a stream) sends one RST, fails reads and writes, drops what was
// buffered and forgets the stream: later frames for it are frames for a missing stream.
TEST_F(MuxStreamTest, LocalResetSendsRstAndForgetsTheStream) {
  StartSession({}, Role::Server);
  Run([&]() -> net::awaitable<void> {
    co_await peer_->SendFrame(MT::Data, FlagSYN, 1, 6, "queued");
    auto [s, aerr] = co_await session_->Accept();
    if (!s) {
      ADD_FAILURE() << aerr.Text();
      co_return;
    }
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagACK, 1, 6);
    co_await s->Reset();
    co_await s->Reset();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagRST, 1, 0);
    char buf[8];
    auto [n, rerr] = co_await s->Read(net::buffer(buf));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(rerr.Text(), "connection reset");
    auto [w, werr] = co_await s->Write(net::buffer("x", 1));
    EXPECT_EQ(werr.Text(), "connection reset");
    co_await s->Close();  // nothing to send
    co_await peer_->SendFrame(MT::WindowUpdate, FlagFIN, 1, 0);
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 3);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 3);
  });
  EXPECT_EQ(log_.Texts(),
            std::vector<std::string>{
                "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:1 Length:0"});
}

TEST_F(MuxStreamTest, ResetFailsReadsAndWrites) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    char buf[4];
    Error rerr;
    bool done = false, reading = false;
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          reading = true;
          auto [n, err] = co_await s->Read(net::buffer(buf));
          rerr = err;
          done = true;
        },
        net::detached);
    // The read has started and, with nothing to read, waits: the reset must wake it.
    while (!reading) co_await Sleep(0ms);
    co_await Sleep(0ms);
    EXPECT_FALSE(done);
    co_await peer_->SendFrame(MT::WindowUpdate, FlagRST, 1, 0);
    while (!done) co_await Sleep(5ms);
    EXPECT_EQ(rerr.Text(), "connection reset");
    auto [w, we] = co_await s->Write(net::buffer("x", 1));
    EXPECT_EQ(we.Text(), "connection reset");
    co_await s->Close();  // nothing to send
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 2);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 2);
  });
}

// The end hook fires for a reset and for the session's end, never for an orderly close, and at
// once for a hook set after the fact.
TEST_F(MuxStreamTest, EndHookFiresOnResetAndSessionEndOnly) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    int orderly_calls = 0, reset_calls = 0, session_calls = 0;
    auto orderly = co_await OpenAcked();
    orderly->SetEndHook([&] { ++orderly_calls; });
    co_await orderly->Close();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagFIN, 1, 0);
    co_await peer_->SendFrame(MT::WindowUpdate, FlagFIN, 1, 0);

    auto [reset, e3] = co_await session_->Open();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 3, 0);
    reset->SetEndHook([&] { ++reset_calls; });
    co_await peer_->SendFrame(MT::WindowUpdate, FlagRST, 3, 0);

    auto [open, e5] = co_await session_->Open();
    ExpectFrame(co_await peer_->ReadFrame(), MT::WindowUpdate, FlagSYN, 5, 0);
    open->SetEndHook([&] { ++session_calls; });
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 9);  // the frames before it are applied
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 9);
    session_->Close();
    int late_calls = 0;
    open->SetEndHook([&] { ++late_calls; });

    EXPECT_EQ(orderly_calls, 0);
    EXPECT_EQ(reset_calls, 1);
    EXPECT_EQ(session_calls, 1);
    EXPECT_EQ(late_calls, 1);
  });
}

TEST_F(MuxStreamTest, DeadlinesBoundWaitsOnly) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    char buf[4];
    s->SetReadDeadline(MuxStream::Clock::now() + 50ms);
    auto [n, err] = co_await s->Read(net::buffer(buf));
    EXPECT_EQ(err.Text(), "i/o deadline reached");
    // A passed deadline does not hide data that is already there.
    co_await peer_->SendFrame(MT::Data, 0, 1, 2, "hi");
    // A ping's round trip: the session has taken the data in before it answers.
    co_await peer_->SendFrame(MT::Ping, FlagSYN, 0, 4);
    ExpectFrame(co_await peer_->ReadFrame(), MT::Ping, FlagACK, 0, 4);
    auto [n2, err2] = co_await s->Read(net::buffer(buf));
    EXPECT_FALSE(err2);
    EXPECT_EQ(std::string(buf, n2), "hi");
    s->SetReadDeadline({});

    s->SetDeadline(MuxStream::Clock::now() + 100ms);
    std::string big(262144 + 10, 'q');
    auto [w, we] = co_await s->Write(net::buffer(big));
    EXPECT_EQ(we.Text(), "i/o deadline reached");
    EXPECT_EQ(w, 262144u);
  });
}

TEST_F(MuxStreamTest, ConcurrentWritesDoNotInterleave) {
  StartSession();
  Run([&]() -> net::awaitable<void> {
    auto s = co_await OpenAcked();
    // Each write is larger than the 256 KiB window, so the first one has to wait for window
    // updates part of the way; the second must not slip its bytes in meanwhile.
    constexpr size_t kEach = 600000;
    std::string a(kEach, 'A'), b(kEach, 'B');
    int done = 0;
    auto ex = co_await net::this_coro::executor;
    for (std::string* p : {&a, &b}) {
      net::co_spawn(
          ex,
          [&, p]() -> net::awaitable<void> {
            auto [n, err] = co_await s->Write(net::buffer(*p));
            EXPECT_FALSE(err);
            EXPECT_EQ(n, kEach);
            ++done;
          },
          net::detached);
    }
    std::string seen;
    while (seen.size() < 2 * kEach) {
      auto f = co_await peer_->ReadFrame();
      if (!f) break;
      seen += f->payload;
      // Credit each frame as it is taken, as a reader that keeps up would.
      co_await peer_->SendFrame(MT::WindowUpdate, 0, 1, static_cast<uint32_t>(f->payload.size()));
    }
    while (done < 2) co_await Sleep(5ms);
    EXPECT_EQ(seen.size(), 2 * kEach);
    EXPECT_TRUE(seen == a + b || seen == b + a) << "the writes interleaved";
  });
}

}  // namespace
}  // namespace pravellix::mux::testing
