// How many connections each listener of the service holds at once, in all and from one address,
// so that no listener and no peer can take every descriptor of the process: a flood of idle
// public connections leaves the web API and the tunnel listener reachable, and one address
// cannot take the whole public entry.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace pravellix::server {

namespace net = boost::asio;

struct ConnectionCap {
  size_t total = 0;
  size_t per_address = 0;
};

struct ConnectionCaps {
  ConnectionCap api, tunnel, public_entry;
};

// Raises the process's soft limit on open descriptors to its hard limit (a failure leaves it as it
// is) and returns the soft limit then in force, at most 1048576.
size_t RaiseDescriptorLimit();

// Shares `descriptors` out among the listeners. A few stay with the process itself (standard
// streams, the listeners, the event loop's own, a connection being refused); the web API and the
// tunnel listener get a sixteenth each (at least 8), a quarter of that from one address (at least
// 4); the public entry the rest (at least 8), `public_per_address` of it from one address.
ConnectionCaps PlanConnectionCaps(size_t descriptors, size_t public_per_address);

// The address a peer is counted under: an IPv4 address as it is (also when it comes mapped into
// IPv6), an IPv6 address by its /64 network, which one host usually holds whole.
net::ip::address CountedAddress(const net::ip::address& peer);

class ConnectionGate;

// A connection's place at its listener, given back when the slot goes. Empty: no place was given.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();
  explicit operator bool() const { return counts_ != nullptr; }

 private:
  friend class ConnectionGate;
  struct Counts;
  ConnectionSlot(std::shared_ptr<Counts> counts, net::ip::address address);
  void Release();

  std::shared_ptr<Counts> counts_;
  net::ip::address address_;
};

// Counts one listener's open connections, in all and by address, against its cap. A cheap handle:
// copies share the counts, which live as long as any slot does. One event loop only.
class ConnectionGate {
 public:
  explicit ConnectionGate(ConnectionCap cap);

  // A slot for a connection from `peer`; an empty one when the listener or the address is at its
  // cap, with `why` saying which (for the log).
  ConnectionSlot Admit(const net::ip::address& peer, std::string& why);

 private:
  std::shared_ptr<ConnectionSlot::Counts> counts_;
};

}  // namespace pravellix::server
