// The process's open-descriptor limit and how the tunnel shares it out. Every forwarded request
// holds descriptors for as long as it runs, and public requests arrive as fast as anyone sends
// them: without a bound they would take the last descriptor, and with it the tunnel's own
// connection attempts, the web API requests and the inspector. So forwards get what the limit
// leaves after a reserve, and a request beyond that is refused like any request beyond the most
// forwards at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace pravellix {

// The forwards one tunnel runs at once at most, whatever the limit.
inline constexpr int kMostForwards = 4096;

// What one forward holds: its connection to the local service; through the forwarding proxy also
// the proxy's side of that connection and the proxy's connection to the target.
inline constexpr int kDescriptorsPerForward = 1;
inline constexpr int kDescriptorsPerProxiedForward = 3;

// The reserve, kept from forwards so that the process stays reachable and observable:
// standard input, output and error;
inline constexpr int kStandardDescriptors = 3;
// the event loop's epoll, wake-up and timer descriptors, the signal pipe, and the native host's
// output capture pipe and saved standard output;
inline constexpr int kEventLoopDescriptors = 8;
// the tunnel server connection, and the next attempt's while the last one is let go;
inline constexpr int kTunnelDescriptors = 2;
// the web API requests (the lookup and two updates at once, each possibly redirected to another
// host, and the name resolver's);
inline constexpr int kWebApiDescriptors = 16;
// the inspector: its listener, its 64 connections at most, and the replays it sends to the local
// service (through the forwarding proxy, when there is one);
inline constexpr int kInspectorDescriptors = 1 + 64 + 12;
// the forwarding proxy's listener;
inline constexpr int kProxyListenerDescriptors = 1;
// and a margin: files read now and then (certificates, /etc/hosts, /etc/resolv.conf), descriptors
// on their way out, and further tunnels of the native host.
inline constexpr int kSpareDescriptors = 32;
inline constexpr int kReservedDescriptors = kStandardDescriptors + kEventLoopDescriptors + kTunnelDescriptors +
                                            kWebApiDescriptors + kInspectorDescriptors +
                                            kProxyListenerDescriptors + kSpareDescriptors;

// Raises the soft limit on open descriptors to the hard limit (the event loop waits with epoll,
// which has no FD_SETSIZE bound). Returns the soft limit in effect afterwards, which is the old
// one when the system does not allow the change.
std::uint64_t RaiseDescriptorLimit();

// The soft limit on open descriptors in effect now.
std::uint64_t DescriptorLimit();

// The forwards that may run at once under `soft_limit`, each holding `per_forward` descriptors:
// what the limit leaves after the reserve, shared out, at most `most`, and at least one (a limit
// below the reserve still lets requests through one at a time).
int ForwardCap(std::uint64_t soft_limit, int per_forward, int most = kMostForwards);

// The descriptors the forwards of every tunnel of a process may hold together. Take and Give may
// be called from any thread.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::int64_t capacity) : capacity_(capacity) {}

  // Takes `n` descriptors; false, taking nothing, when fewer are left.
  bool Take(int n);
  void Give(int n);
  std::int64_t Capacity() const { return capacity_; }
  std::int64_t InUse() const { return in_use_.load(); }

 private:
  const std::int64_t capacity_;
  std::atomic<std::int64_t> in_use_{0};
};

// The process's budget, made on first use from the soft limit then in effect: what the limit leaves
// after the reserve (room for one forward of either kind at least).
std::shared_ptr<DescriptorBudget> ProcessForwardBudget();

}  // namespace pravellix
