// Outgoing TCP sockets made with as few system calls as a connection needs: the descriptor is
// created non-blocking and close-on-exec in one call, and the connect's outcome is read once the
// socket is writable, without the readiness poll a generic connect makes first. A busy tunnel
// dials the local service once per request, so each call saved counts.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pravellix {

// Opens `socket` (which must be closed) for `protocol`: non-blocking, close-on-exec, registered
// with its event loop.
boost::system::error_code OpenNonBlocking(boost::asio::ip::tcp::socket& socket,
                                          const boost::asio::ip::tcp& protocol);

// Connecting in two halves, so that a caller with a time limit arms its timer only when it has to
// wait. StartConnect opens `socket` when it is closed and starts connecting it to `peer`; it
// returns the outcome when it is known at once (to a service on this machine it usually is), or
// nothing while the connect is still in progress, and FinishConnect then waits for the outcome.
// On failure the socket stays open (the caller closes it or tries elsewhere). Closing the socket
// from another task ends a connect in progress with operation_aborted.
std::optional<boost::system::error_code> StartConnect(boost::asio::ip::tcp::socket& socket,
                                                      const boost::asio::ip::tcp::endpoint& peer);
boost::asio::awaitable<boost::system::error_code> FinishConnect(boost::asio::ip::tcp::socket& socket);

// Takes the next connection from `acceptor` (a non-blocking listener) into `socket` (closed):
// non-blocking and close-on-exec from the start, its peer in `peer`, registered with its event
// loop. Waits while none is pending; closing the acceptor ends the wait with operation_aborted.
boost::asio::awaitable<boost::system::error_code> AcceptNonBlocking(boost::asio::ip::tcp::acceptor& acceptor,
                                                                    boost::asio::ip::tcp::socket& socket,
                                                                    boost::asio::ip::tcp::endpoint& peer);

}  // namespace pravellix
