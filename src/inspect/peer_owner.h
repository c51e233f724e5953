// Who is at the other end of a loopback TCP connection. Both ends of a loopback connection are
// sockets of this machine's network stack, and the kernel's socket table (the inet_diag part of
// NETLINK_SOCK_DIAG, which `ss` reads too) tells the user id that owns each of them; no secret and
// no cooperation of the peer is needed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <sys/types.h>

#include <utility>

#include "common/error.h"

namespace pravellix::inspect {

// The user id owning the socket at the other end of `socket`, an accepted loopback connection.
// An error when the kernel cannot tell: the peer has closed its socket already (a closed socket
// lingers without its owner), or the socket table cannot be asked here.
//
// One request and its answer on a netlink socket opened for the call. It never waits: the kernel
// answers within the sending call, so the answer is read without blocking (four system calls in
// all, on the caller's thread).
std::pair<uid_t, Error> PeerSocketOwner(const boost::asio::ip::tcp::socket& socket);

}  // namespace pravellix::inspect
