// The inspector's web server (Beast, on a loopback address): the page, the JSON API, the live
// feed (server-sent events) and /metrics. It serves only its own user: a connection whose other
// end is a socket of another user (see peer_owner.h) is closed unread, whatever it asks for.
// Every request must name a loopback host or "localhost" in its Host header; replaying needs the
// per-run token that only the page receives. No CORS headers are sent, so other origins can
// neither read answers nor send the token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "common/error.h"
#include "inspect/event_feed.h"
#include "inspect/inspected_tunnels.h"

namespace pravellix::inspect {

inline constexpr const char* kTokenHeader = "X-Inspector-Token";
// Connections served at once; further ones are closed as soon as they are accepted, so that the
// inspector never takes more of the process's descriptors than this.
inline constexpr size_t kMaxInspectorConnections = 64;

class InspectServer : public std::enable_shared_from_this<InspectServer> {
 public:
  // Serves what `tunnels` record; a replay goes to the local address of its exchange's tunnel, and
  // is refused when that tunnel is no longer running.
  InspectServer(boost::asio::any_io_executor executor, std::shared_ptr<InspectedTunnels> tunnels,
                std::string token, FeedLimits feed_limits = {});

  // Binds and listens; the address is then known.
  Error Listen(const boost::asio::ip::tcp::endpoint& endpoint);
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  // Starts serving in tasks of their own on the executor.
  void Start();
  const std::string& Token() const { return token_; }

 private:
  class Connection;
  // Accepts and serves until the loop ends.
  boost::asio::awaitable<void> Serve();
  // Why an accepted connection is not served, or "" when it is.
  std::string RefusalOf(const boost::asio::ip::tcp::socket& socket) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<InspectedTunnels> tunnels_;
  std::string token_;
  FeedLimits feed_limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  size_t connections_ = 0;  // served now
};

// A fresh random token (32 hexadecimal digits).
std::string NewToken();

}  // namespace pravellix::inspect
