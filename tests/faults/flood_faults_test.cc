// Floods from a hostile peer on either end of the tunnel: pings from a peer that reads nothing, and
// streams nobody asked for. Memory, descriptors and log lines stay flat, and the tunnel serves on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "faults/fault_relay.h"
#include "faults/harness.h"
#include "faults/raw_tunnel_client.h"
#include "support/scoped_env.h"

namespace pravellix::faults {
namespace {

constexpr uint32_t kPings = 300000;

std::string Pings(uint32_t count) {
  std::string bytes;
  bytes.reserve(count * 12);
  for (uint32_t v = 0; v < count; ++v) bytes += EncodeFrame({0, kFramePing, kFlagSyn, 0, v});
  return bytes;
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Public requests, each on a connection of its own, running on a thread of their own while the
// test watches the service. Every request is bounded in time, so the thread ends.
class PublicRequests {
 public:
  PublicRequests(const std::string& entry, const std::string& host, size_t count) : answers_(count) {
    for (size_t i = 0; i < count; ++i) {
      boost::asio::co_spawn(
          io_,
          [this, i, entry, host]() -> boost::asio::awaitable<void> {
            answers_[i] = co_await FetchPublicAsync(entry, host, http::verb::get, "/hello", "", 60s);
            ++done_;
          },
          boost::asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PublicRequests() { thread_.join(); }

  size_t Done() const { return done_.load(); }
  // The statuses of the answers, once Done() is the count.
  std::vector<int> Statuses() const {
    std::vector<int> statuses;
    for (const PublicAnswer& answer : answers_) statuses.push_back(answer.status);
    return statuses;
  }

 private:
  boost::asio::io_context io_;
  std::vector<PublicAnswer> answers_;
  std::atomic<size_t> done_{0};
  std::thread thread_;
};

// Connections to the service that send nothing, from a loopback address of the test's choosing
// (any 127.x.y.z is this machine's), closed when the object goes.
class IdleConnections {
 public:
  IdleConnections(const std::string& from, const std::string& to, size_t count) {
    const auto target = testing::EndpointOf(to);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    for (size_t i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
          connect(fd, target.data(), target.size()) != 0)
        ADD_FAILURE() << "connection " << i << " from " << from << ": " << strerror(errno);
    }
  }
  ~IdleConnections() {
    for (int fd : fds_) close(fd);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // How many the service has ended (they read their end, or a reset).
  size_t Ended() const {
    size_t ended = 0;
    for (int fd : fds_) {
      char byte;
      ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
      ended += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
    }
    return ended;
  }

 private:
  std::vector<int> fds_;
};

class FloodTest : public TunnelFaultTest {
 protected:
  // Set before the fixture's SetUp starts the service, and inherited by the client started later.
  // The floods make and drop thousands of streams.
  testing::ScopedEnv asan_options_{"ASAN_OPTIONS", SmallQuarantine()};

  // The client through a relay, serving, with its memory and descriptors read as the baseline.
  void StartClientThroughRelay() {
    relay_ = std::make_unique<FaultRelay>(service_.tunnel, FaultRelay::Options{.mux_framing = true});
    ASSERT_NO_FATAL_FAILURE(StartClient(relay_->Address(), local_.Address()));
    ExpectServes();
    descriptors_ = OpenDescriptors(ClientPid());
    resident_kib_ = ResidentKiB(ClientPid());
  }

  // Waits until `bytes` more have passed the relay toward the client (it read them).
  void WaitPassed(uint64_t before, uint64_t bytes) {
    bool passed = WaitUntil([&] { return relay_->Passed(Toward::kDialer) >= before + bytes; }, 60s);
    ASSERT_TRUE(passed) << "the client stopped reading\n" << Outputs();
  }

  // The real client, once the flooder's tunnel (which took the project's place) is gone.
  void StartClientAfterFlooder() {
    ASSERT_NO_FATAL_FAILURE(StartClient(service_.tunnel, local_.Address()));
    bool registered = WaitUntil(
        [&] {
          return CountLines(service_.process->Err(),
                            "tunnel: project 1 \\(subdomain demo\\) connected from") >= 2;
        },
        30s);
    ASSERT_TRUE(registered) << Outputs();
  }

  // The values of the ping replies the client sent, in order.
  std::vector<uint32_t> PingRepliesSeen() const {
    std::vector<uint32_t> values;
    for (const FrameHeader& h : relay_->FramesSeen(Toward::kTarget)) {
      if (h.type == kFramePing && (h.flags & kFlagAck)) values.push_back(h.length);
    }
    return values;
  }

  std::unique_ptr<FaultRelay> relay_;
  int descriptors_ = 0;
  long resident_kib_ = 0;
};

// The server side floods pings while it reads nothing the client sends. The client answers every
// ping, in order; once the replies it owes are at their bound it stops reading, so the flood backs
// up on the connection instead of in the client's memory. When the server reads again, every reply
// arrives, nothing was logged, and the session serves on.
TEST_F(FloodTest, PingFloodAgainstTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartClientThroughRelay());
  const size_t err_lines = Lines(client_->Err());
  const size_t acks_before = PingRepliesSeen().size();
  relay_->StallReading(Toward::kTarget, true);
  const uint64_t before = relay_->Passed(Toward::kDialer);
  relay_->Inject(Toward::kDialer, Pings(kPings));
  // The client reads for as long as its replies have somewhere to go, then the flood waits.
  uint64_t last = before;
  int quiet_polls = 0;
  bool settled = WaitUntil(
      [&] {
        const uint64_t now = relay_->Passed(Toward::kDialer);
        quiet_polls = now == last ? quiet_polls + 1 : 0;
        last = now;
        return quiet_polls >= 4 || now >= before + uint64_t{kPings} * 12;
      },
      30s);
  ASSERT_TRUE(settled);
  const long peak = ResidentKiB(ClientPid());
  std::cout << "client VmRSS before the flood " << resident_kib_ << " KiB, during " << peak << " KiB\n";
  EXPECT_LT(peak, resident_kib_ + 16 * 1024);
  relay_->StallReading(Toward::kTarget, false);
  ASSERT_NO_FATAL_FAILURE(WaitPassed(before, uint64_t{kPings} * 12));
  std::vector<uint32_t> acks;
  bool answered = WaitUntil(
      [&] {
        acks = PingRepliesSeen();
        return acks.size() >= acks_before + kPings;
      },
      60s);
  ASSERT_TRUE(answered) << "replies seen: " << acks.size() - acks_before << " of " << kPings;
  for (uint32_t v = 0; v < kPings; ++v) {
    ASSERT_EQ(acks[acks_before + v], v) << "reply " << v << " out of order";
  }
  EXPECT_EQ(Lines(client_->Err()), err_lines) << Outputs();
  ExpectServes();
  EXPECT_EQ(ClientConnections(), 1u) << "the flood cost the session";
  ExpectDescriptorsBackTo(descriptors_);
}

// The server side opens streams the client never accepts, each with data: each is reset at once
// and nothing of it is kept, so memory stays bounded, the log gets a line a second at most, and
// the tunnel serves on.
TEST_F(FloodTest, StreamFloodAgainstTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartClientThroughRelay());
  const size_t err_lines = Lines(client_->Err());
  constexpr uint32_t kStreams = 4000;
  const std::string data(16 * 1024, 's');
  std::string flood;
  for (uint32_t i = 0; i < kStreams; ++i) {
    const uint32_t id = 2 * (i + 1);  // the server's side numbers its streams evenly
    flood += EncodeFrame({0, kFrameData, kFlagSyn, id, static_cast<uint32_t>(data.size())}) + data;
  }
  const uint64_t before = relay_->Passed(Toward::kDialer);
  relay_->Inject(Toward::kDialer, flood);
  ASSERT_NO_FATAL_FAILURE(WaitPassed(before, flood.size()));
  ExpectServes();
  long after = ResidentKiB(ClientPid());
  std::cout << "client VmRSS before the flood " << resident_kib_ << " KiB, after " << after << " KiB\n";
  // Nothing of the streams stays, whatever the size of the flood.
  EXPECT_LT(after, resident_kib_ + 24 * 1024);
  size_t resets = 0;
  WaitUntil(
      [&] {
        const std::vector<FrameHeader> sent = relay_->FramesSeen(Toward::kTarget);
        resets = static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [](const FrameHeader& h) {
          return (h.flags & kFlagRst) != 0 && h.stream_id % 2 == 0;
        }));
        return resets >= kStreams;
      },
      30s);
  EXPECT_EQ(resets, kStreams) << "every stream the server opened is reset";
  EXPECT_LE(Lines(client_->Err()), err_lines + 20) << client_->Err();
  EXPECT_EQ(ClientConnections(), 1u);
  ExpectDescriptorsBackTo(descriptors_);
}

// A tunnel client floods pings and reads nothing: the service answers every ping it reads, in
// order, but stops reading once the replies it owes are at their bound, so neither its memory nor
// its log grows with the flood; once the flooder reads, the replies arrive.
TEST_F(FloodTest, PingFloodAgainstTheService) {
  const pid_t service = service_.process->pid();
  const long resident = ResidentKiB(service);
  const int descriptors = OpenDescriptors(service);
  const size_t err_lines = Lines(service_.process->Err());
  {
    RawTunnelClient flooder;
    ASSERT_TRUE(flooder.Connect(service_.tunnel, "demo-identifier", 4096)) << flooder.error();
    const std::string pings = Pings(kPings);
    const size_t sent = flooder.SendWithin(pings, 3s);
    const long peak = ResidentKiB(service);
    std::cout << "service VmRSS before the flood " << resident << " KiB, during " << peak << " KiB; "
              << sent / 12 << " of " << kPings << " pings taken\n";
    EXPECT_LT(peak, resident + 16 * 1024);
    // The connect line and nothing about the pings.
    EXPECT_LE(Lines(service_.process->Err()), err_lines + 1) << service_.process->Err();
    flooder.DrainInBackground();
    const uint64_t whole_pings = sent / 12 * 12;
    EXPECT_TRUE(WaitUntil([&] { return flooder.Drained() >= whole_pings; }, 30s))
        << flooder.Drained() << " bytes of replies for " << whole_pings << " bytes of pings";
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(service) <= descriptors + 1; }, 20s));
  ASSERT_NO_FATAL_FAILURE(StartClientAfterFlooder());
  ExpectServes();
}

// A tunnel client opens streams the service never asked for, each carrying a window's worth of
// data: each is reset and forgotten at once, so the service's memory stays flat and its log gets a
// line a second at most.
TEST_F(FloodTest, StreamFloodAgainstTheService) {
  const pid_t service = service_.process->pid();
  const long resident = ResidentKiB(service);
  const size_t err_lines = Lines(service_.process->Err());
  constexpr uint32_t kStreams = 400;
  const std::string data(256 * 1024, 'u');
  RawTunnelClient flooder;
  ASSERT_TRUE(flooder.Connect(service_.tunnel, "demo-identifier")) << flooder.error();
  flooder.DrainInBackground();
  long peak = resident;
  for (uint32_t i = 0; i < kStreams; ++i) {
    const uint32_t id = 3 + 2 * i;
    ASSERT_TRUE(
        flooder.Send(EncodeFrame({0, kFrameData, kFlagSyn, id, static_cast<uint32_t>(data.size())}) + data))
        << flooder.error();
    if (i % 50 == 0) peak = std::max(peak, ResidentKiB(service));
  }
  // The service has taken everything once it answers a ping sent after the last stream: it reads
  // its connection in order.
  constexpr uint32_t kMarker = 0x5eed;
  ASSERT_TRUE(flooder.Send(EncodeFrame({0, kFramePing, kFlagSyn, 0, kMarker}))) << flooder.error();
  EXPECT_TRUE(WaitUntil([&] { return flooder.PingAnswered(kMarker); }, 60s))
      << "the service did not get through the streams\n" << Outputs();
  peak = std::max(peak, ResidentKiB(service));
  std::cout << "service VmRSS before the flood " << resident << " KiB, peak " << peak << " KiB\n";
  EXPECT_LT(peak, resident + 48 * 1024) << "the streams' data stays in the service";
  const std::string err = service_.process->Err();
  EXPECT_GE(CountLines(err, "reset unrequested stream"), 1u) << err;
  EXPECT_LE(Lines(err), err_lines + 20) << err;
  flooder.Close();
  ASSERT_NO_FATAL_FAILURE(StartClientAfterFlooder());
  ExpectServes();
}

// A tunnel client that reads no control messages: the requests waiting for its streams are
// bounded by the tunnel's stream limit (the others are refused at once instead of joining them),
// and once the oldest has waited its whole time in vain the service closes the tunnel, so the
// project is free for a client that serves.
TEST_F(FloodTest, ClientThatReadsNoControlMessagesIsClosed) {
  constexpr size_t kStreamLimit = 16, kRequests = 40;
  ASSERT_NO_FATAL_FAILURE(RestartService({"--max-streams", std::to_string(kStreamLimit)}));
  RawTunnelClient silent;
  ASSERT_TRUE(silent.Connect(service_.tunnel, "demo-identifier")) << silent.error();
  {
    PublicRequests requests(service_.public_entry, service_.PublicHost(), kRequests);
    ASSERT_TRUE(WaitUntil([&] { return requests.Done() == kRequests; }, 60s)) << Outputs();
    EXPECT_EQ(requests.Statuses(), std::vector<int>(kRequests, 502));
  }
  // The service's lines about an answer follow the answer: they are waited for.
  auto lines = [&](const std::string& pattern) { return CountLines(service_.process->Err(), pattern); };
  const std::string refused = "public: project 1: no stream: too many requests waiting for a stream$";
  const std::string given_up = "public: project 1: no stream: the tunnel client opened no stream in time$";
  EXPECT_TRUE(WaitUntil([&] { return lines(refused) + lines(given_up) >= kRequests; }, 20s)) << Outputs();
  EXPECT_EQ(lines(refused), kRequests - kStreamLimit) << service_.process->Err();
  EXPECT_EQ(lines(given_up), kStreamLimit) << service_.process->Err();
  EXPECT_EQ(Fetch(http::verb::get, "/hello", "", 30s).status, 502);
  const std::string closed = "tunnel: project 1 \\(subdomain demo\\) from .* closed$";
  EXPECT_TRUE(WaitUntil([&] { return lines(closed) >= 1; }, 20s)) << service_.process->Err();
  EXPECT_EQ(lines("tunnel: project 1: the client opened no stream for 16 requests$"), 1u)
      << service_.process->Err();
  silent.DrainInBackground();
  EXPECT_TRUE(WaitUntil([&] { return silent.DrainEnded(); }, 20s)) << "the silent client's connection is open";
  ASSERT_NO_FATAL_FAILURE(StartClientAfterFlooder());
  ExpectServes();
}

// More idle public connections than the service may hold, at a low descriptor limit: those beyond
// one address's share, then beyond the public entry's cap, are closed at once, unread, so the web
// API and the tunnel listener stay reachable and a tunnel connects; the refusals are logged once a
// second at most, with the count of those held back. With the flood gone, the tunnel serves.
TEST_F(FloodTest, IdlePublicConnectionsBeyondTheCapsAreClosedAtOnce) {
  // Of 256 descriptors the public entry holds 192 connections, here 120 of them from one address.
  service_.descriptor_limit = 256;
  ASSERT_NO_FATAL_FAILURE(RestartService({"--max-per-address", "120"}));
  auto first = std::make_unique<IdleConnections>("127.0.0.1", service_.public_entry, 150);
  EXPECT_TRUE(WaitUntil([&] { return first->Ended() >= 30; }, 20s)) << first->Ended() << " ended";
  std::this_thread::sleep_for(1100ms);  // the refusals' next line is due
  auto second = std::make_unique<IdleConnections>("127.0.0.2", service_.public_entry, 150);
  EXPECT_TRUE(WaitUntil([&] { return second->Ended() >= 78; }, 20s)) << second->Ended() << " ended";
  std::this_thread::sleep_for(1100ms);
  auto third = std::make_unique<IdleConnections>("127.0.0.3", service_.public_entry, 10);
  EXPECT_TRUE(WaitUntil([&] { return third->Ended() == 10; }, 20s)) << third->Ended() << " ended";
  EXPECT_EQ(first->Ended(), 30u);
  EXPECT_EQ(second->Ended(), 78u);

  // The public entry is full; the web API and the tunnel listener are not.
  ASSERT_NO_FATAL_FAILURE(StartClient(service_.tunnel, local_.Address(), {}, std::nullopt, 20s));
  const std::string err = service_.process->Err();
  EXPECT_EQ(CountLines(err, "accept failed"), 0u) << err;
  EXPECT_EQ(CountLines(err, "^.{20}public: refused a connection from 127.0.0.1: 120 connections open from that "
                            "address, the most one address may hold$"),
            1u)
      << err;
  EXPECT_GE(CountLines(err, "^.{20}public: refused a connection from 127.0.0.[23]: 192 connections open, the "
                            "most this listener takes \\(\\d+ more since the last line\\)$"),
            1u)
      << err;
  EXPECT_LE(CountLines(err, "public: refused a connection"), 5u) << err;

  first.reset();
  second.reset();
  third.reset();
  ExpectServes();
}

}  // namespace
}  // namespace pravellix::faults
