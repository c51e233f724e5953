#include "server/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/nonblocking_socket.h"
#include "common/std_log.h"
#include "server/host_port.h"

namespace pravellix::server {

std::pair<tcp::acceptor, Error> BindListener(net::any_io_executor executor, const std::string& address) {
  tcp::acceptor acceptor(executor);
  auto [hp, err] = ParseHostPort(address);
  if (err) return {std::move(acceptor), err};
  std::string host = hp.host == "localhost" ? "127.0.0.1" : hp.host;
  boost::system::error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (ec)
    return {std::move(acceptor),
            Error("listen address \"" + address + "\": host must be an IP address or localhost")};
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(hp.port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);  // connections are taken with accept4 until none is left
  if (ec) return {std::move(acceptor), Error("listen on " + address + ": " + ec.message())};
  return {std::move(acceptor), Error()};
}

net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, ConnectionHandler serve) {
  auto executor = co_await net::this_coro::executor;
  while (acceptor.is_open()) {
    tcp::socket socket(executor);
    tcp::endpoint peer;
    auto ec = co_await AcceptNonBlocking(acceptor, socket, peer);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning, then go on.
      StdLog("accept on " + EndpointText(acceptor.local_endpoint(ec)) + " failed: " + ec.message());
      net::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(executor, serve(std::move(socket), peer), net::detached);
  }
}

}  // namespace pravellix::server
