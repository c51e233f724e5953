// Faults on the local side of the tunnel: a local service that resets connections, breaks off its
// answers, or takes thousands of requests and never reads or answers them. The streams concerned
// end (or wait) on their own; every other stream keeps moving, and the client's memory stays within
// what the flow-control windows allow.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <thread>

#include "faults/harness.h"

namespace pravellix::faults {
namespace {

namespace net = boost::asio;

class LocalServiceFaults : public TunnelFaultTest {
 protected:
  void SetUp() override {
    // Thousands of public connections at once, all from 127.0.0.1.
    service_.extra_args = {"--max-per-address", "8192"};
    ASSERT_NO_FATAL_FAILURE(TunnelFaultTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartClient(service_.tunnel, local_.Address()));
    ExpectServes();
    descriptors_ = OpenDescriptors(ClientPid());
    resident_kib_ = ResidentKiB(ClientPid());
  }

  // Runs `request` as a coroutine on `io`, storing its answer in `into`.
  void Spawn(net::io_context& io, PublicAnswer& into, http::verb method, const std::string& target,
             std::string body = {}, std::chrono::seconds limit = 60s) {
    net::co_spawn(io,
                  FetchPublicAsync(service_.public_entry, service_.PublicHost(), method, target,
                                   std::move(body), limit),
                  [&into](std::exception_ptr, PublicAnswer answer) { into = std::move(answer); });
  }

  int descriptors_ = 0;
  long resident_kib_ = 0;
};

TEST_F(LocalServiceFaults, ResetsAndHalfAnswersEndOnlyTheirOwnStreams) {
  constexpr int kGood = 6, kBad = 4;
  constexpr size_t kGoodSize = 8u << 20, kHalfSize = 4u << 20;
  const std::string good_target = "/bytes/" + std::to_string(kGoodSize);
  std::vector<PublicAnswer> good(kGood), reset(kBad), half(kBad);
  net::io_context io;
  for (auto& answer : good) Spawn(io, answer, http::verb::get, good_target);
  // The faulty requests go out while the good ones are on their way.
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(io);
        for (int i = 0; i < 600 && local_.Requests(good_target) < kGood; ++i) {
          timer.expires_after(20ms);
          co_await timer.async_wait(net::use_awaitable);
        }
        for (auto& answer : reset) Spawn(io, answer, http::verb::get, "/reset");
        for (auto& answer : half) Spawn(io, answer, http::verb::get, "/half/" + std::to_string(kHalfSize));
      },
      net::detached);
  io.run();

  const std::string good_body = PatternBytes(kGoodSize);
  for (const auto& answer : good) {
    EXPECT_FALSE(answer.error) << answer.error.message() << "\n" << Outputs();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), kGoodSize);
    EXPECT_TRUE(answer.body == good_body);
  }
  for (const auto& answer : reset) {
    // The service answers for a stream that ended without an answer.
    EXPECT_EQ(answer.status, 502) << answer.error.message();
  }
  const std::string half_body = PatternBytes(kHalfSize);
  for (const auto& answer : half) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.error) << "a broken-off answer arrived as complete";
    EXPECT_EQ(answer.body.size(), kHalfSize / 2)
        << "what the local service sent before it broke off did not all arrive";
    EXPECT_TRUE(answer.body == half_body.substr(0, answer.body.size()));
  }
  EXPECT_GE(CountLines(client_->Out(), "^local to remote: copy error: "), 1u);
  ExpectServes();
  ExpectDescriptorsBackTo(descriptors_);
}

// 2000 requests announced at once to a local service that takes each request head and then
// neither reads nor answers; then a few uploads, each far larger than the windows and socket
// buffers on its way, to the same service. Memory grows with the number of open streams and, for
// the uploads, by at most their windows: not by what the public clients send.
TEST_F(LocalServiceFaults, ThousandsOfStreamsToAServiceThatNeverReads) {
  constexpr int kWaiting = 2000, kUploads = 8;
  constexpr uint64_t kUploadSize = 64u << 20;
  std::vector<PublicAnswer> waiting(kWaiting);
  std::atomic<int> waiting_done{0};
  std::vector<std::atomic<uint64_t>> uploaded(kUploads);
  const std::string piece = PatternBytes(1u << 20);
  CrowdLoop crowd;
  net::io_context& io = crowd.io;

  long peak_kib = resident_kib_;
  int peak_descriptors = descriptors_;
  auto sample = [&] {
    peak_kib = std::max(peak_kib, ResidentKiB(ClientPid()));
    peak_descriptors = std::max(peak_descriptors, OpenDescriptors(ClientPid()));
  };
  // Announced in waves of a few hundred: the service gives the client 10 s to open each stream,
  // which a burst of thousands on a busy machine under the sanitizers can exceed; what is measured
  // is the memory of the streams held open, not how fast they open.
  constexpr int kWave = 250;
  bool all_held = true;
  for (int first = 0; first < kWaiting && all_held; first += kWave) {
    for (int i = first; i < first + kWave; ++i) {
      net::co_spawn(io,
                    FetchPublicAsync(service_.public_entry, service_.PublicHost(), http::verb::get,
                                     "/stuck/" + std::to_string(i), {}, 120s),
                    [&, i](std::exception_ptr, PublicAnswer answer) {
                      waiting[i] = std::move(answer);
                      ++waiting_done;
                    });
    }
    all_held = WaitUntil(
        [&] {
          sample();
          return local_.Stuck() >= static_cast<size_t>(first + kWave);
        },
        120s);
  }
  ASSERT_TRUE(all_held) << "held by the local service: " << local_.Stuck() << "\n" << Outputs();
  const long waiting_kib = ResidentKiB(ClientPid());

  // The uploads, written as fast as the way through lets them.
  auto upload = [&](std::atomic<uint64_t>& sent) -> net::awaitable<void> {
    net::ip::tcp::socket socket(co_await net::this_coro::executor);
    co_await socket.async_connect(testing::EndpointOf(service_.public_entry), net::use_awaitable);
    std::string head = "POST /stuck/upload HTTP/1.1\r\nHost: " + service_.PublicHost() +
                       "\r\nContent-Length: " + std::to_string(kUploadSize) + "\r\n\r\n";
    co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
    while (sent < kUploadSize) {
      size_t n = co_await net::async_write(socket, net::buffer(piece), net::use_awaitable);
      sent += n;
    }
  };
  for (auto& sent : uploaded)
    net::co_spawn(io, upload(sent), [](std::exception_ptr) {});  // ends when cut off
  auto total_uploaded = [&] {
    uint64_t total = 0;
    for (auto& sent : uploaded) total += sent.load();
    return total;
  };
  ASSERT_TRUE(WaitUntil([&] { return local_.Stuck() >= kWaiting + kUploads; }, 60s)) << Outputs();
  // Until the uploads stall: nothing more is taken for a second.
  uint64_t last = 0;
  bool stalled = WaitUntil(
      [&] {
        sample();
        uint64_t now = total_uploaded();
        bool same = now == last;
        last = now;
        if (!same) std::this_thread::sleep_for(950ms);
        return same;
      },
      60s);
  EXPECT_TRUE(stalled) << "the uploads never stopped moving";
  EXPECT_LT(total_uploaded(), kUploads * kUploadSize)
      << "an upload to a service that reads nothing went through";
  const long uploads_kib = ResidentKiB(ClientPid());

  // Other streams still move.
  ExpectServes();
  PublicAnswer echo = Fetch(http::verb::post, "/echo", PatternBytes(1u << 20));
  EXPECT_TRUE(echo.body == PatternBytes(1u << 20));
  sample();

  std::cout << "client VmRSS: " << resident_kib_ << " KiB before, " << waiting_kib << " KiB with " << kWaiting
            << " waiting streams, " << uploads_kib << " KiB with the " << kUploads << " stalled uploads too ("
            << total_uploaded() / 1024 << " KiB taken from the public clients), peak " << peak_kib
            << " KiB; descriptors " << descriptors_ << " before, peak " << peak_descriptors << "\n";
  // A waiting stream costs its connection, a little state and a first copy buffer; an upload at
  // most its window and a copy buffer, whatever its size.
  EXPECT_LT(peak_kib - resident_kib_, 200 * 1024) << "memory grew without bound with the waiting streams";
  EXPECT_LT(uploads_kib - waiting_kib, kUploads * 4 * 1024) << "memory grew with what the uploads sent";

  // The service lets go: every stream ends, and with them their descriptors.
  local_.ReleaseStuck();
  bool answered = WaitUntil([&] { return waiting_done.load() == kWaiting; }, 90s);
  EXPECT_TRUE(answered) << waiting_done.load() << " of " << kWaiting << " answered";
  for (const auto& answer : waiting) {
    if (answer.status != 502) {
      ADD_FAILURE() << "a request the service never answered got " << answer.status << ", "
                    << answer.error.message();
      break;
    }
  }
  ExpectDescriptorsBackTo(descriptors_);
  ExpectServes();
  std::cout << "client after the service let go: VmRSS " << ResidentKiB(ClientPid()) << " KiB, descriptors "
            << OpenDescriptors(ClientPid()) << "\n";
}

}  // namespace
}  // namespace pravellix::faults
