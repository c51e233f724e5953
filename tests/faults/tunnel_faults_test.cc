// Faults on the tunnel connection, injected by a relay between `pravellix tunnel` and the reference
// service's tunnel listener: the connection cut in the middle of a transfer, frozen, or carrying
// bytes from the server side that break the multiplexer's rules. Each time the session must end
// without harm, the client must dial again on its schedule and serve the next request, and what
// the lost connection held must be released.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <optional>
#include <thread>

#include "faults/fault_relay.h"
#include "faults/harness.h"
#include "support/scoped_env.h"

namespace pravellix::faults {
namespace {

constexpr size_t kLargeDownload = 64u << 20;
const std::string kLargeTarget = "/bytes/" + std::to_string(kLargeDownload);

std::string GoAway(uint32_t code) {
  return EncodeFrame({0, kFrameGoAway, 0, 0, code});
}

// The longest first wait of the reconnect schedule (an interval of 0.5 s, spread by half).
constexpr auto kFirstWaitLongest = 750ms;
// What noticing the cut, a dial on loopback and the relay's accept may add to that wait on a busy
// two-core machine under the sanitizers: generous, so that the bound holds under any load and
// still tells the first wait from a fixed longer one or a loss noticed only by the keep-alive.
constexpr auto kReconnectAllowance = 3s;

class TunnelConnectionFaults : public TunnelFaultTest {
 protected:
  // Set before the fixture's SetUp starts the service, and inherited by the client started later:
  // the memory checks measure what the client holds, not the megabytes it freed.
  testing::ScopedEnv asan_options_{"ASAN_OPTIONS", SmallQuarantine()};

  void StartThroughRelay() {
    relay_ = std::make_unique<FaultRelay>(service_.tunnel, FaultRelay::Options{.mux_framing = true});
    ASSERT_NO_FATAL_FAILURE(StartClient(relay_->Address(), local_.Address()));
    ExpectServes();
    descriptors_ = OpenDescriptors(ClientPid());
    resident_kib_ = ResidentKiB(ClientPid());
  }

  // Starts a large download and returns once a good part of it has passed the relay.
  std::future<PublicAnswer> DownloadUnderWay() {
    uint64_t before = relay_->Passed(Toward::kTarget);
    auto download = std::async(std::launch::async, [this] { return Fetch(http::verb::get, kLargeTarget); });
    bool under_way = WaitUntil([&] { return relay_->Passed(Toward::kTarget) > before + (8u << 20); }, 60s);
    EXPECT_TRUE(under_way) << Outputs();
    return download;
  }

  static void ExpectCutShort(const PublicAnswer& answer) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.error) << "a download whose tunnel broke arrived whole";
    EXPECT_LT(answer.body.size(), kLargeDownload);
    EXPECT_TRUE(answer.body == PatternBytes(kLargeDownload).substr(0, answer.body.size()))
        << "what arrived before the fault is not intact";
  }

  // The next connection comes and serves, and what the lost one held is released.
  void ExpectRecovered(size_t connections_before) {
    ASSERT_NO_FATAL_FAILURE(WaitForConnections(connections_before + 1, 60s));
    ExpectServes();
    ExpectDescriptorsBackTo(descriptors_);
  }

  std::unique_ptr<FaultRelay> relay_;
  int descriptors_ = 0;
  long resident_kib_ = 0;
};

TEST_F(TunnelConnectionFaults, CutInTheMiddleOfALargeDownload) {
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay());
  PeakResident peak(ClientPid());
  for (CutHow how : {CutHow::kClose, CutHow::kReset}) {
    SCOPED_TRACE(how == CutHow::kClose ? "closed" : "reset");
    size_t connections = ClientConnections();
    auto download = DownloadUnderWay();
    // Taken before the cut: a pause of this thread between the cut and the reading must not
    // shorten the wait measured below.
    auto cut_at = FaultRelay::Clock::now();
    relay_->CutAll(how);
    ASSERT_EQ(download.wait_for(60s), std::future_status::ready);
    ExpectCutShort(download.get());

    ASSERT_NO_FATAL_FAILURE(ExpectRecovered(connections));
    EXPECT_EQ(CountLines(client_->Out(), "ClientConnected->ClientDisconnected"), connections);
    // A lost connection is followed by the first wait of the schedule, 0.25 to 0.75 s (the
    // greeting reset it), and not by a burst of dials nor by a later, longer wait.
    auto accepts = relay_->AcceptTimes();
    ASSERT_EQ(accepts.size(), connections + 1);
    const auto dialled_after = std::chrono::duration_cast<std::chrono::milliseconds>(accepts.back() - cut_at);
    std::cout << "dialled again " << dialled_after.count() << " ms after the cut\n";
    EXPECT_GE(dialled_after, 240ms);
    EXPECT_LE(dialled_after, kFirstWaitLongest + kReconnectAllowance);
  }
  std::cout << "client VmRSS before the cuts " << resident_kib_ << " KiB, at its peak " << peak.KiB()
            << " KiB\n";
  // The client relays the download through one stream window; it never holds the 64 MiB.
  EXPECT_LT(peak.KiB(), resident_kib_ + 16 * 1024);
}

// A public client that asks for a large download and then reads nothing: the service stops
// crediting the stream's window, and the client must stop reading from the local service instead
// of taking the download into its own memory. The download then arrives whole.
TEST_F(TunnelConnectionFaults, DownloadThatThePublicSideDoesNotReadWaitsInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay());
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect(testing::EndpointOf(service_.public_entry));
  const std::string request =
      "GET " + kLargeTarget + " HTTP/1.1\r\nHost: " + service_.PublicHost() + "\r\nConnection: close\r\n\r\n";
  const uint64_t before = relay_->Passed(Toward::kTarget);
  const uint64_t written_before = local_.AnswerBytesWritten();
  long peak_kib = 0;
  uint64_t written = 0;
  {
    PeakResident peak(ClientPid());
    net::write(socket, net::buffer(request));
    // The fault itself: a reader that reads nothing, until the local service can write no more of
    // the download (the windows and socket buffers on its way are full: nothing more is written
    // for a second), or has written it all, which only a client that takes it into its memory
    // lets it do.
    uint64_t last = 0;
    auto last_change = std::chrono::steady_clock::now();
    const bool settled = WaitUntil(
        [&] {
          written = local_.AnswerBytesWritten() - written_before;
          const auto now = std::chrono::steady_clock::now();
          if (written != last) last = written, last_change = now;
          return written >= kLargeDownload || (written > 0 && now - last_change >= 1s);
        },
        60s);
    EXPECT_TRUE(settled) << "the local service's writes never came to rest";
    peak_kib = peak.KiB();
  }
  const uint64_t passed = relay_->Passed(Toward::kTarget) - before;
  std::cout << "client VmRSS before " << resident_kib_ << " KiB, at its peak while nobody read " << peak_kib
            << " KiB; " << written << " bytes taken from the local service, " << passed
            << " bytes passed toward the service\n";
  // Held back before its end. How much short of it depends on the socket buffers of every hop and
  // on the stream's window, which grows on a link that looks long (a loaded machine's): 9 to 25
  // MiB in the runs measured. The client's own memory is bounded below.
  EXPECT_LT(written, kLargeDownload) << "the client took the whole download from the local service";
  EXPECT_LT(passed, kLargeDownload / 2) << "the download was not held back by the reader";
  // A few stream windows (256 KiB each) and copy buffers, with room for the sanitizer's bookkeeping.
  EXPECT_LT(peak_kib, resident_kib_ + 8 * 1024) << "the client took the unread download into its memory";

  boost::beast::flat_buffer buffer;
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  parser.body_limit(1u << 30);
  boost::system::error_code ec;
  boost::beast::http::read(socket, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get().body().size(), kLargeDownload);
  EXPECT_TRUE(parser.get().body() == PatternBytes(kLargeDownload)) << "the download arrived damaged";
  ExpectServes();
}

// No byte passes and nothing is closed, on a quiet connection: no write of the client's is left
// waiting (which its write time-out would end, 10 s on), so only the keep-alive (a ping every 30 s,
// answered within 10 s) can tell. The one slow case.
TEST_F(TunnelConnectionFaults, FrozenConnectionIsNoticedAndReplaced) {
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay());
  auto frozen_at = FaultRelay::Clock::now();
  relay_->FreezeAll();
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered(1));
  EXPECT_LE(relay_->AcceptTimes().back() - frozen_at, 55s);
  EXPECT_EQ(CountLines(client_->Err(), "\\[ERR\\] yamux: keepalive failed: "), 1u) << Outputs();
}

// The same in the middle of a download: whichever of the client's detectors sees it first (the
// keep-alive, or the write time-out of a frame left in flight when its window had grown), the
// tunnel is replaced and the download ends short, intact up to where it stopped.
TEST_F(TunnelConnectionFaults, FrozenConnectionDuringADownloadIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay());
  auto download = DownloadUnderWay();
  auto frozen_at = FaultRelay::Clock::now();
  relay_->FreezeAll();
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered(1));
  EXPECT_LE(relay_->AcceptTimes().back() - frozen_at, 55s);
  ASSERT_EQ(download.wait_for(60s), std::future_status::ready);
  ExpectCutShort(download.get());
}

// A local request whose body the local service stops taking: the forwarding is stuck writing to
// the local connection when the tunnel connection is lost. The lost session's streams can carry
// nothing any more, so the stuck forwarding must not keep the client from dialling again.
TEST_F(TunnelConnectionFaults, CutWhileTheLocalServiceTakesNoMoreOfAnUpload) {
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay());
  auto upload = std::async(std::launch::async, [this] {
    return Fetch(http::verb::post, "/stuck/upload", PatternBytes(32u << 20), 60s);
  });
  ASSERT_TRUE(WaitUntil([&] { return local_.Stuck() == 1; }, 30s)) << Outputs();
  // Until the upload has filled the socket buffers on the local side and the stream's window.
  uint64_t last = 0;
  const bool stalled = WaitUntil(
      [&] {
        uint64_t now = relay_->Passed(Toward::kDialer);
        bool same = now == last;
        last = now;
        if (!same) std::this_thread::sleep_for(500ms);
        return same;
      },
      20s);
  ASSERT_TRUE(stalled) << "the upload kept moving toward a local service that takes nothing\n" << Outputs();
  relay_->CutAll(CutHow::kClose);
  bool dialled_again = WaitUntil([&] { return ClientConnections() >= 2; }, 20s);
  EXPECT_TRUE(dialled_again) << "a lost session stays lost while a local request is stuck\n" << Outputs();
  local_.ReleaseStuck();
  ASSERT_NO_FATAL_FAILURE(ExpectRecovered(1));
  ASSERT_EQ(upload.wait_for(60s), std::future_status::ready);
  EXPECT_NE(upload.get().status, 200);
}

enum class Outcome {
  kEndsSession,        // the client ends the session at once and dials again
  kEndsOnNextRequest,  // the session stays until the next request shows it is unusable
  kSessionGoesOn,      // the frame is answered or dropped; the session serves on
};

struct ServerSideBytes {
  const char* name;
  std::string bytes;
  Outcome outcome;
  const char* client_log = nullptr;        // the multiplexer's line on standard error, if it writes one
  std::optional<FrameHeader> answer = {};  // a frame the client must send in return
};

bool SameFrame(const FrameHeader& a, const FrameHeader& b) {
  return a.version == b.version && a.type == b.type && a.flags == b.flags && a.stream_id == b.stream_id &&
         a.length == b.length;
}

TEST_F(TunnelConnectionFaults, BytesFromTheServerSide) {
  const std::vector<ServerSideBytes> cases = {
      {"garbage", "this is no frame\r\n", Outcome::kEndsSession,
       "\\[ERR\\] yamux: Invalid protocol version: 116$"},
      {"frame of version 1", EncodeFrame({1, kFramePing, kFlagSyn, 0, 7}), Outcome::kEndsSession,
       "\\[ERR\\] yamux: Invalid protocol version: 1$"},
      {"frame of type 4", EncodeFrame({0, 4, 0, 0, 0}), Outcome::kEndsSession},
      {"go-away, protocol error", GoAway(1), Outcome::kEndsSession,
       "\\[ERR\\] yamux: received protocol error go away$"},
      {"go-away, internal error", GoAway(2), Outcome::kEndsSession,
       "\\[ERR\\] yamux: received internal error go away$"},
      {"go-away, unknown code", GoAway(9), Outcome::kEndsSession,
       "\\[ERR\\] yamux: received unexpected go away$"},
      {"data beyond the control stream's window",
       EncodeFrame({0, kFrameData, 0, 1, 262145}) + std::string(262145, '{'), Outcome::kEndsSession,
       "\\[ERR\\] yamux: receive window exceeded", FrameHeader{0, kFrameGoAway, 0, 0, 1}},
      {"control message that is not JSON", EncodeFrame({0, kFrameData, 0, 1, 9}) + "not json!",
       Outcome::kEndsSession},
      {"go-away, normal", GoAway(0), Outcome::kEndsOnNextRequest},
      {"data for a stream that does not exist", EncodeFrame({0, kFrameData, 0, 99, 5}) + "lost!",
       Outcome::kSessionGoesOn, "\\[WARN\\] yamux: Discarding data for stream: 99$"},
      {"window update for a stream that does not exist", EncodeFrame({0, kFrameWindowUpdate, 0, 97, 5}),
       Outcome::kSessionGoesOn,
       "\\[WARN\\] yamux: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:97 Length:5$"},
      {"ping", EncodeFrame({0, kFramePing, kFlagSyn, 0, 0x5eed}), Outcome::kSessionGoesOn, nullptr,
       FrameHeader{0, kFramePing, kFlagAck, 0, 0x5eed}},
  };
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t connections = ClientConnections();
    const size_t logged = c.client_log ? CountLines(client_->Err(), c.client_log) : 0;
    auto answers = [&] {
      size_t n = 0;
      for (const auto& f : relay_->FramesSeen(Toward::kTarget)) n += c.answer && SameFrame(f, *c.answer);
      return n;
    };
    const size_t answered = answers();

    relay_->Inject(Toward::kDialer, c.bytes);
    switch (c.outcome) {
      case Outcome::kEndsSession:
        ASSERT_NO_FATAL_FAILURE(ExpectRecovered(connections));
        EXPECT_EQ(CountLines(client_->Out(), "ClientConnected->ClientDisconnected"), connections);
        break;
      case Outcome::kEndsOnNextRequest: {
        PublicAnswer refused = Fetch(http::verb::get, "/hello");
        EXPECT_NE(refused.status, 200) << "a request after the go-away was served by the old session";
        ASSERT_NO_FATAL_FAILURE(ExpectRecovered(connections));
        EXPECT_EQ(
            CountLines(client_->Out(),
                       "ClientConnected->ClientConnecting \\(remote end is not accepting connections\\)$"),
            1u);
        break;
      }
      case Outcome::kSessionGoesOn:
        ExpectServes();
        EXPECT_EQ(ClientConnections(), connections);
        break;
    }
    if (c.client_log) {
      EXPECT_TRUE(WaitUntil([&] { return CountLines(client_->Err(), c.client_log) == logged + 1; }, 10s))
          << Outputs();
    }
    if (c.answer) {
      EXPECT_TRUE(WaitUntil([&] { return answers() == answered + 1; }, 10s));
    }
  }
  long resident_after = ResidentKiB(ClientPid());
  std::cout << "client VmRSS before the injections " << resident_kib_ << " KiB, after " << resident_after
            << " KiB\n";
  // Nine sessions ended and one over-full window: what stays is the allocator's and the
  // sanitizer's (its quarantine alone keeps 4 MiB), 4 to 5 MiB in the runs measured.
  EXPECT_LT(resident_after, resident_kib_ + 16 * 1024) << "the ended sessions left their memory behind";
}

}  // namespace
}  // namespace pravellix::faults
