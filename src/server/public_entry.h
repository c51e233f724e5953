// The public HTTP entry point: each request is routed by the first label of its Host to the
// project with that subdomain and relayed on a stream of the project's tunnel, and the answer is
// relayed back. The requests of a kept-alive public connection share one stream while they go to
// the same tunnel (a fresh one is announced for the first, after the stream ended, and for another
// tunnel). Bodies (fixed-length, chunked or up to the end of the connection) stream through a
// fixed-size piece, each piece passed on as soon as it has arrived, so memory does not grow with
// their size and streamed answers are not held back. A WebSocket upgrade is announced as such, on a
// stream of its own, and after a 101 answer the bytes flow raw both ways until either side ends.
// A request head must be whole within 10 s of the connection's start or the previous answer's
// end. A request whose body length its head states two ways gets 400 and ends the connection; a
// chunked body's trailer fields are dropped, so the forwarded head is the one read and rewritten.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/project_directory.h"
#include "server/tunnel_registry.h"

namespace pravellix::server {

namespace net = boost::asio;

inline constexpr const char* kUnknownProjectBody = "no project serves this host\n";
inline constexpr const char* kNoTunnelBody = "the project has no tunnel connected\n";
inline constexpr const char* kTunnelFailedBody = "the tunnel did not deliver an answer\n";

struct PublicEntryContext {
  const ProjectDirectory* projects = nullptr;
  TunnelRegistry* registry = nullptr;
};

// Serves one public connection, request after request, while both sides keep it alive.
net::awaitable<void> ServePublicConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& peer,
                                           PublicEntryContext& context);

}  // namespace pravellix::server
