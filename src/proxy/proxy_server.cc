#include "proxy/proxy_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "common/descriptor_limit.h"
#include "common/proxy_callers.h"
#include "proxy/random_address.h"
#include "proxy/serve_connection.h"

namespace pravellix::proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

// Running out of descriptors or memory is passing: wait a little and accept again. Any other
// failure ends the serving task, and the proxy stays down.
bool IsTemporary(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Says, at most once a second, that a connection from outside this process's tunnels was refused.
class RefusalLog {
 public:
  explicit RefusalLog(std::shared_ptr<const LogSink> log) : log_(std::move(log)) {}

  void Refused(const tcp::endpoint& peer) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) {
      ++unsaid_;
      return;
    }
    last_ = now;
    std::string more =
        unsaid_ > 0 ? " (and " + std::to_string(unsaid_) + " more since the last such line)" : "";
    unsaid_ = 0;
    StdLogTo(*log_, "WARNING: refused a foreign connection from " + EndpointText(peer) +
                        ": only this program's tunnels may use the proxy" + more);
  }

 private:
  std::shared_ptr<const LogSink> log_;
  std::chrono::steady_clock::time_point last_{};
  size_t unsaid_ = 0;
};

// The connections being served, and a wake-up for the accept loop when one ends.
struct ConnectionSlots {
  using Freed = net::experimental::channel<void(boost::system::error_code)>;
  ConnectionSlots(net::any_io_executor executor, size_t most) : freed(std::move(executor), 1), most(most) {}
  Freed freed;  // holds one wake-up at most; the accept loop counts again after each
  size_t in_use = 0;
  const size_t most;
};

net::awaitable<void> Serve(tcp::acceptor acceptor, std::shared_ptr<const LogSink> log, size_t max_connections) {
  RefusalLog refusals(log);
  auto slots = std::make_shared<ConnectionSlots>(acceptor.get_executor(), max_connections);
  for (;;) {
    // At the bound, connections wait in the listener's backlog rather than take descriptors.
    while (slots->in_use >= slots->most) co_await slots->freed.async_receive(kNoThrow);
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(peer, kNoThrow);
    if (ec) {
      if (!IsTemporary(ec)) co_return;
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (!ProxyCallers::IsCaller(peer)) {
      // Not one of our forwardings: closed unread, so nothing it sent can reach a target.
      boost::system::error_code ignored;
      socket.close(ignored);
      refusals.Refused(peer);
      continue;
    }
    ++slots->in_use;
    net::co_spawn(acceptor.get_executor(), ServeConnection(std::move(socket), log), [slots](std::exception_ptr) {
      --slots->in_use;
      slots->freed.try_send(boost::system::error_code{});
    });
  }
}

}  // namespace

std::pair<std::string, Error> GenerateProxyServer(net::any_io_executor loop) {
  return GenerateProxyServer(std::move(loop), StderrSink());
}

std::pair<std::string, Error> GenerateProxyServer(net::any_io_executor loop, LogSink log, size_t max_connections) {
  if (max_connections == 0) {
    max_connections = static_cast<size_t>(ForwardCap(DescriptorLimit(), kDescriptorsPerProxiedForward));
  }
  auto [address, pick_error] = GetRandomAddress();
  if (pick_error) return {std::string(), pick_error};

  tcp::acceptor acceptor(loop);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return {std::string(), Error("listen tcp " + EndpointText(address) + ": " + ec.message())};

  ProxyCallers::AddProxy(address);
  auto shared_log = std::make_shared<const LogSink>(log ? std::move(log) : StderrSink());
  net::co_spawn(loop, Serve(std::move(acceptor), std::move(shared_log), max_connections), net::detached);
  return {EndpointText(address), Error()};
}

}  // namespace pravellix::proxy
