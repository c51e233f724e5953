// Floods from a hostile peer on either end of the tunnel: pings from a peer that reads nothing, and
// streams nobody asked for. Memory, descriptors and log lines stay flat, and the tunnel serves on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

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

  std::unique_ptr<FaultRelay> relay_;
  int descriptors_ = 0;
  long resident_kib_ = 0;
};

// The server side pings without end while it reads nothing the client sends: the client owes one
// reply at a time, whatever the number of pings, and says nothing about it.
TEST_F(FloodTest, PingFloodAgainstTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartClientThroughRelay());
  const size_t err_lines = Lines(client_->Err());
  relay_->StallReading(Toward::kTarget, true);
  const uint64_t before = relay_->Passed(Toward::kDialer);
  relay_->Inject(Toward::kDialer, Pings(kPings));
  ASSERT_NO_FATAL_FAILURE(WaitPassed(before, uint64_t{kPings} * 12));
  long peak = ResidentKiB(ClientPid());
  // A reply that waits for room gives up after 10 s: its line would be out by now.
  std::this_thread::sleep_for(11s);
  peak = std::max(peak, ResidentKiB(ClientPid()));
  std::cout << "client VmRSS before the flood " << resident_kib_ << " KiB, during " << peak << " KiB\n";
  EXPECT_LT(peak, resident_kib_ + 16 * 1024);
  EXPECT_EQ(Lines(client_->Err()), err_lines) << Outputs();
  relay_->StallReading(Toward::kTarget, false);
  ExpectServes();
  EXPECT_EQ(ClientConnections(), 1u) << "the flood cost the session";
  ExpectDescriptorsBackTo(descriptors_);
}

// The server side opens streams the client never accepts, each with data: they wait in the accept
// queue up to its size and the rest are refused, so memory stays bounded and the tunnel serves on.
TEST_F(FloodTest, StreamFloodAgainstTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartClientThroughRelay());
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
  // 256 waiting streams of 16 KiB each at most, whatever the size of the flood.
  EXPECT_LT(after, resident_kib_ + 24 * 1024);
  EXPECT_EQ(ClientConnections(), 1u);
  ExpectDescriptorsBackTo(descriptors_);
}

// A tunnel client pings without end and reads nothing: the service owes one reply at a time, and
// neither its memory nor its log grows with the flood.
TEST_F(FloodTest, PingFloodAgainstTheService) {
  const pid_t service = service_.process->pid();
  const long resident = ResidentKiB(service);
  const int descriptors = OpenDescriptors(service);
  const size_t err_lines = Lines(service_.process->Err());
  {
    RawTunnelClient flooder;
    ASSERT_TRUE(flooder.Connect(service_.tunnel, "demo-identifier", 4096)) << flooder.error();
    const std::string pings = Pings(kPings);
    for (size_t at = 0; at < pings.size(); at += 1 << 20) {
      ASSERT_TRUE(flooder.Send(pings.substr(at, 1 << 20))) << flooder.error();
    }
    long peak = ResidentKiB(service);
    std::this_thread::sleep_for(11s);
    peak = std::max(peak, ResidentKiB(service));
    std::cout << "service VmRSS before the flood " << resident << " KiB, during " << peak << " KiB\n";
    EXPECT_LT(peak, resident + 16 * 1024);
    // The connect line and nothing about the pings.
    EXPECT_LE(Lines(service_.process->Err()), err_lines + 2) << service_.process->Err();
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
  // The service has taken everything once its answers to the last streams have come back.
  std::this_thread::sleep_for(2s);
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

}  // namespace
}  // namespace pravellix::faults
