// Who may use this process's forwarding proxies: only the connections that its own tunnels'
// forwarding made to them.
//
// The forwarding binds each connection to a proxy to an ephemeral loopback port before it connects
// and records that local endpoint for as long as the connection lives. A proxy serves an accepted
// connection only when its peer is a recorded endpoint. While our socket holds the port, no other
// socket on the machine can take it, so no other process, and no web page that rebinds its host
// name to 127.0.0.1, can make a proxy reach anything.
//
// Thread-safe: proxies and forwardings may run on different event loops.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace pravellix {

class ProxyCallers {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;

  // A recorded caller, forgotten when released or destroyed.
  class Record {
   public:
    Record() = default;
    explicit Record(Endpoint caller) : caller_(caller), held_(true) {}
    Record(Record&& other) noexcept : caller_(other.caller_), held_(std::exchange(other.held_, false)) {}
    Record& operator=(Record&& other) noexcept;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() { Release(); }

    // Forgets the caller. Call it before the connection is closed: the port is free for anyone
    // once it is.
    void Release();

   private:
    Endpoint caller_;
    bool held_ = false;
  };

  // A proxy of this process listens at `endpoint`.
  static void AddProxy(const Endpoint& endpoint);
  static bool IsProxy(const Endpoint& endpoint);

  // Whether `peer` is a connection this process made to one of its proxies.
  static bool IsCaller(const Endpoint& peer);

  // Opens `socket` (closed on entry) bound to an ephemeral port of `proxy`'s loopback address and
  // records that endpoint as a caller. The socket is then ready to connect to `proxy`; it must
  // not be closed and reopened (a connect over a list of endpoints would do that).
  static std::pair<Record, boost::system::error_code> Prepare(boost::asio::ip::tcp::socket& socket,
                                                              const Endpoint& proxy);
};

}  // namespace pravellix
