// Listening for TCP connections, one way for every server in the program: bind a listening
// socket, then accept with a per-peer filter, one policy for failing accepts and a coroutine of
// its own for each connection served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace pravellix::io {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Opens `acceptor` (closed on entry) and binds it to `endpoint` (port 0: a free one) with address
// reuse, listening with the system's largest backlog. The socket is non-blocking: AcceptLoop takes
// connections with accept4 until none is left. The error is the platform's; each caller words its
// own message around it.
boost::system::error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint);

// A filter's verdict on one accepted connection, given before a byte of it is read.
struct Admission {
  // Served; `place` (may be empty) is held until the connection's coroutine ends, so that a count
  // of the connections open goes down when one does.
  static Admission Admit(std::shared_ptr<void> place = nullptr) { return {true, {}, std::move(place)}; }
  // Closed at once, unread; `why` goes to the refusal line.
  static Admission Refuse(std::string why) { return {false, std::move(why), nullptr}; }

  bool admitted = true;
  std::string why;
  std::shared_ptr<void> place;
};

// A place that runs `release` when it goes: when the connection's coroutine ends, for a place
// given with Admission::Admit.
std::shared_ptr<void> PlaceReleasedBy(std::function<void()> release);

// What a listener does besides accepting. Every part is optional.
struct AcceptPolicy {
  // Decides for each accepted connection; none: every connection is served.
  std::function<Admission(const tcp::socket& socket, const tcp::endpoint& peer)> filter;
  // The most connections served at once (0: no bound). At the bound the listener stops taking
  // connections, which wait in its backlog instead of taking descriptors.
  size_t most_served = 0;
  // Log lines, each kind at most once a second, told how many lines of that kind were held back
  // since the last one that went out. None: that kind is not logged.
  std::function<void(const tcp::endpoint& peer, const std::string& why, size_t held_back)> log_refusal;
  std::function<void(const boost::system::error_code& error, size_t held_back)> log_accept_failure;
};

// Starts serving one connection; `peer` is its other end, as accepted, and stays valid until the
// coroutine returned has ended.
using ConnectionHandler = std::function<net::awaitable<void>(tcp::socket socket, const tcp::endpoint& peer)>;

// Accepts on `acceptor` (from Listen) until it is closed. Each connection the filter admits gets
// TCP_NODELAY and a coroutine of its own, started with `serve`; one it refuses is closed at once,
// unread, and costs no more than its accept. A failing accept (out of descriptors or memory, for a
// moment) pauses the loop briefly instead of letting it spin; then it goes on.
net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, AcceptPolicy policy, ConnectionHandler serve);

}  // namespace pravellix::io
