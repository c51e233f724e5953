#include "io/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "common/log_throttle.h"
#include "common/nonblocking_socket.h"
#include "io/wait_list.h"

namespace pravellix::io {

boost::system::error_code Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  return ec;
}

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The connections served now, against AcceptPolicy::most_served, and the loop's wake-up when one
// ends.
struct ServedCount {
  size_t open = 0;
  WaitList ended;
};

// Runs `release` when it is destroyed.
class Releaser {
 public:
  explicit Releaser(std::function<void()> release) : release_(std::move(release)) {}
  ~Releaser() { release_(); }
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

 private:
  std::function<void()> release_;
};

// Runs one connection's coroutine. Its frame keeps what must last as long as the connection: the
// peer that `serve` was given by reference, and the connection's places.
net::awaitable<void> Serving(std::shared_ptr<const ConnectionHandler> serve, tcp::socket socket,
                             tcp::endpoint peer, std::shared_ptr<void> place, std::shared_ptr<void> counted) {
  net::awaitable<void> serving = (*serve)(std::move(socket), peer);
  co_await std::move(serving);
}

net::awaitable<void> Pause(net::any_io_executor executor) {
  net::steady_timer pause(executor, kAcceptPause);
  co_await pause.async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace

std::shared_ptr<void> PlaceReleasedBy(std::function<void()> release) {
  return std::make_shared<Releaser>(std::move(release));
}

net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, AcceptPolicy policy, ConnectionHandler serve) {
  auto executor = co_await net::this_coro::executor;
  auto handler = std::make_shared<const ConnectionHandler>(std::move(serve));
  auto served = std::make_shared<ServedCount>();
  LogThrottle failures, refusals;
  while (acceptor.is_open()) {
    // At the bound, connections wait in the listener's backlog rather than take descriptors.
    while (policy.most_served > 0 && served->open >= policy.most_served)
      co_await WaitOn(&served->ended, nullptr);
    tcp::socket socket(executor);
    tcp::endpoint peer;
    const boost::system::error_code ec = co_await AcceptNonBlocking(acceptor, socket, peer);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning, then go on.
      if (policy.log_accept_failure) {
        if (std::optional<size_t> held_back = failures.Pass()) policy.log_accept_failure(ec, *held_back);
      }
      auto pause = Pause(executor);
      co_await std::move(pause);
      continue;
    }
    Admission admission = policy.filter ? policy.filter(socket, peer) : Admission::Admit();
    boost::system::error_code ignored;
    if (!admission.admitted) {
      socket.close(ignored);
      if (policy.log_refusal) {
        if (std::optional<size_t> held_back = refusals.Pass())
          policy.log_refusal(peer, admission.why, *held_back);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<void> counted;
    if (policy.most_served > 0) {
      ++served->open;
      counted = PlaceReleasedBy([served] {
        --served->open;
        served->ended.WakeAll();
      });
    }
    net::co_spawn(executor,
                  Serving(handler, std::move(socket), peer, std::move(admission.place), std::move(counted)),
                  net::detached);
  }
}

}  // namespace pravellix::io
