/*
 * Splits a descriptor budget among the listeners and counts open connections against the resulting
 * caps. A gate and the slots it hands out share one Counts: Admit checks both caps before it
 * raises both counters, and a slot that is destroyed or overwritten lowers them again. The
 * counters are plain integers without a lock, so a gate, its copies and its slots have to stay on
 * one thread.
 */
#include "server/connection_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <sys/resource.h>
#include <unordered_map>

namespace pravellix::server {

struct ConnectionSlot::Counts {
  ConnectionCap cap;
  size_t open = 0;
  std::unordered_map<net::ip::address, size_t> by_address;
};

size_t RaiseDescriptorLimit() {
  constexpr rlim_t kMost = 1 << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit, a huge rlim_t, is cut down here as well.
  return static_cast<size_t>(std::min(limit.rlim_cur, kMost));
}

ConnectionCaps PlanConnectionCaps(size_t descriptors, size_t public_per_address) {
  constexpr size_t kProcessOwn = 32;
  constexpr size_t kLeast = 8;
  const size_t side = std::max(kLeast, descriptors / 16);
  const ConnectionCap side_cap{side, std::max<size_t>(4, side / 4)};
  const size_t reserved = kProcessOwn + 2 * side;
  // Comparing before subtracting keeps the unsigned difference from wrapping. 1024 descriptors
  // give side 64, reserved 160 and 864 public places; 40 give side 8, reserved 48 and the floor of
  // 8.
  const size_t public_total = descriptors >= reserved + kLeast ? descriptors - reserved : kLeast;
  return ConnectionCaps{
      .api = side_cap,
      .tunnel = side_cap,
      .public_entry = {public_total, std::clamp<size_t>(public_per_address, 1, public_total)},
  };
}

net::ip::address CountedAddress(const net::ip::address& peer) {
  if (peer.is_v4()) return peer;
  const net::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6);
  net::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes);
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<Counts> counts, net::ip::address address)
    : counts_(std::move(counts)), address_(address) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // The place already held goes back first; a defaulted move would drop the pointer without
    // lowering the counts.
    Release();
    counts_ = std::move(other.counts_);
    address_ = other.address_;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  Release();
}

void ConnectionSlot::Release() {
  // Default and moved-from slots stop here, and the reset below makes a second call harmless.
  if (!counts_) return;
  --counts_->open;
  auto it = counts_->by_address.find(address_);
  if (it != counts_->by_address.end() && --it->second == 0) counts_->by_address.erase(it);
  counts_.reset();
}

ConnectionGate::ConnectionGate(ConnectionCap cap) : counts_(std::make_shared<ConnectionSlot::Counts>()) {
  counts_->cap = cap;
}

ConnectionSlot ConnectionGate::Admit(const net::ip::address& peer, std::string& why) {
  ConnectionSlot::Counts& counts = *counts_;
  if (counts.open >= counts.cap.total) {
    why = fmt::format("{} connections open, the most this listener takes", counts.open);
    return {};
  }
  const net::ip::address address = CountedAddress(peer);
  // A new address gets a zero entry here, so the total is checked first: a full listener adds
  // none.
  size_t& from_address = counts.by_address[address];
  if (from_address >= counts.cap.per_address) {
    why = fmt::format("{} connections open from that address, the most one address may hold", from_address);
    return {};
  }
  ++from_address;
  ++counts.open;
  return ConnectionSlot(counts_, address);
}

}  // namespace pravellix::server
