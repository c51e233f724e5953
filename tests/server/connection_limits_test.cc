// The listeners' shares of the descriptors, and the gate that holds each listener and each
// address to its share.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "server/connection_limits.h"

namespace pravellix::server {
namespace {

TEST(ConnectionCapsTest, TheWebApiAndTheTunnelListenerKeepTheirShare) {
  struct Case {
    size_t descriptors;
    ConnectionCap side;  // the web API's and the tunnel listener's each
    size_t public_total;
  } cases[] = {
      {64, {8, 4}, 16},
      {256, {16, 4}, 192},
      {1024, {64, 16}, 864},
      {20000, {1250, 312}, 17468},
      {40, {8, 4}, 8},  // too few to share: each listener still takes a few
  };
  for (const auto& c : cases) {
    const ConnectionCaps caps = PlanConnectionCaps(c.descriptors, 256);
    EXPECT_EQ(caps.api.total, c.side.total) << c.descriptors;
    EXPECT_EQ(caps.api.per_address, c.side.per_address) << c.descriptors;
    EXPECT_EQ(caps.tunnel.total, c.side.total) << c.descriptors;
    EXPECT_EQ(caps.tunnel.per_address, c.side.per_address) << c.descriptors;
    EXPECT_EQ(caps.public_entry.total, c.public_total) << c.descriptors;
    EXPECT_EQ(caps.public_entry.per_address, std::min<size_t>(256, c.public_total)) << c.descriptors;
    if (c.descriptors >= 64) {
      EXPECT_LE(caps.api.total + caps.tunnel.total + caps.public_entry.total + 32, c.descriptors);
    }
  }
}

TEST(ConnectionGateTest, HoldsTheListenerAndEachAddressToItsCapAndTakesPlacesBack) {
  auto ip = [](const char* text) { return net::ip::make_address(text); };
  ConnectionGate gate({.total = 5, .per_address = 2});
  std::string why;
  std::vector<ConnectionSlot> held;
  auto admit = [&](const char* peer) {
    why.clear();
    ConnectionSlot slot = gate.Admit(ip(peer), why);
    const bool admitted = static_cast<bool>(slot);
    if (slot) held.push_back(std::move(slot));
    return admitted;
  };
  const std::string address_full = "2 connections open from that address, the most one address may hold";
  EXPECT_TRUE(admit("192.0.2.1"));
  EXPECT_TRUE(admit("::ffff:192.0.2.1"));  // the same address, mapped into IPv6
  EXPECT_FALSE(admit("192.0.2.1"));
  EXPECT_EQ(why, address_full);
  EXPECT_TRUE(admit("2001:db8:1:2::1"));
  EXPECT_TRUE(admit("2001:db8:1:2:ffff::9"));
  EXPECT_FALSE(admit("2001:db8:1:2:abcd::3"));  // one /64 network counts as one address
  EXPECT_EQ(why, address_full);
  EXPECT_TRUE(admit("2001:db8:1:3::1"));
  EXPECT_FALSE(admit("198.51.100.7"));
  EXPECT_EQ(why, "5 connections open, the most this listener takes");
  held.erase(held.begin());  // a connection from 192.0.2.1 ends
  EXPECT_TRUE(admit("192.0.2.1"));
  held.clear();
  for (const char* peer : {"198.51.100.7", "198.51.100.7", "203.0.113.1", "203.0.113.1"})
    EXPECT_TRUE(admit(peer)) << peer;
}

}  // namespace
}  // namespace pravellix::server
