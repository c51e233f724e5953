/*
 * Binds listening sockets and runs the loop that turns admitted connections into detached
 * coroutines. BindListener returns the acceptor already non-blocking, as the loop's way of
 * accepting expects. A connection goes from accept through the gate to the handler, and its slot
 * moves into the coroutine that wraps the handler. The loop holds the acceptor by reference, so
 * the acceptor must outlive it; closing it ends the loop but not the connections already started.
 */
#include "server/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log_throttle.h"
#include "common/nonblocking_socket.h"
#include "common/std_log.h"
#include "server/host_port.h"

namespace pravellix::server {

std::pair<tcp::acceptor, Error> BindListener(net::any_io_executor executor, const std::string& address) {
  // Goes back to the caller on failure too, perhaps unopened or not listening, so the error has to
  // be checked before use.
  tcp::acceptor acceptor(executor);
  auto [hp, err] = ParseHostPort(address);
  if (err) return {std::move(acceptor), err};
  // make_address reads numeric addresses only; other names are refused instead of being looked up.
  std::string host = hp.host == "localhost" ? "127.0.0.1" : hp.host;
  boost::system::error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (ec)
    return {std::move(acceptor),
            Error("listen address \"" + address + "\": host must be an IP address or localhost")};
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(hp.port));
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported. Address reuse
  // has to be set before bind to let a restarted service bind while old connections linger in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);  // connections are taken with accept4 until none is left
  if (ec) return {std::move(acceptor), Error("listen on " + address + ": " + ec.message())};
  return {std::move(acceptor), Error()};
}

namespace {

// Holds a persistently failing accept to about ten tries a second.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Runs a connection's coroutine while its slot holds its place at the listener's gate.
net::awaitable<void> HoldingSlot(ConnectionSlot slot, net::awaitable<void> serving) {
  // The slot is a by-value parameter and lives in this coroutine's frame, so the place is given
  // back even when serving ends by an exception.
  co_await std::move(serving);
}

}  // namespace

net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string name, ConnectionGate gate,
                                ConnectionHandler serve) {
  auto executor = co_await net::this_coro::executor;
  // Separate throttles, so a flood of refusals cannot hold back the line about a failing accept.
  LogThrottle failures, refusals;
  while (acceptor.is_open()) {
    tcp::socket socket(executor);
    tcp::endpoint peer;
    auto ec = co_await AcceptNonBlocking(acceptor, socket, peer);
    // A close can surface as an aborted wait or as another error on a closed acceptor; neither is
    // logged.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning, then go on.
      if (std::optional<size_t> held_back = failures.Pass())
        StdLog(name + ": accept failed: " + ec.message() + LogThrottle::MoreSinceLastLine(*held_back));
      net::steady_timer pause(executor, kAcceptPause);
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    std::string why;
    // Counted before the coroutine is spawned, so connections accepted in quick succession already
    // weigh on the caps.
    ConnectionSlot slot = gate.Admit(peer.address(), why);
    if (!slot) {
      // Closed unread: a connection beyond the caps costs no more than its accept.
      socket.close(ignored);
      if (std::optional<size_t> held_back = refusals.Pass())
        StdLog(name + ": refused a connection from " + peer.address().to_string() + ": " + why +
               LogThrottle::MoreSinceLastLine(*held_back));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(executor, HoldingSlot(std::move(slot), serve(std::move(socket), peer)), net::detached);
  }
}

}  // namespace pravellix::server
