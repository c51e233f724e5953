#include "proxy/proxy_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/descriptor_limit.h"
#include "common/log_throttle.h"
#include "common/proxy_callers.h"
#include "io/listener.h"
#include "proxy/random_address.h"
#include "proxy/serve_connection.h"

namespace pravellix::proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Serves until the loop ends. Only this process's forwardings are served: any other connection is
// closed unread, so nothing it sent can reach a target, with a warning at most once a second. At
// the bound, connections wait in the listener's backlog rather than take descriptors.
net::awaitable<void> Serve(tcp::acceptor acceptor, std::shared_ptr<const LogSink> log,
                           size_t max_connections) {
  io::AcceptPolicy policy;
  policy.filter = [](const tcp::socket&, const tcp::endpoint& peer) {
    return ProxyCallers::IsCaller(peer) ? io::Admission::Admit() : io::Admission::Refuse("");
  };
  policy.most_served = max_connections;
  policy.log_refusal = [log](const tcp::endpoint& peer, const std::string&, size_t held_back) {
    StdLogTo(*log, "WARNING: refused a foreign connection from " + EndpointText(peer) +
                       ": only this program's tunnels may use the proxy" +
                       LogThrottle::MoreSince(held_back, " (and {} more since the last such line)"));
  };
  auto accepting = io::AcceptLoop(
      acceptor, std::move(policy),
      [log](tcp::socket socket, const tcp::endpoint&) { return ServeConnection(std::move(socket), log); });
  co_await std::move(accepting);
}

}  // namespace

std::pair<std::string, Error> GenerateProxyServer(net::any_io_executor loop) {
  return GenerateProxyServer(std::move(loop), StderrSink());
}

std::pair<std::string, Error> GenerateProxyServer(net::any_io_executor loop, LogSink log,
                                                  size_t max_connections) {
  if (max_connections == 0) {
    max_connections = static_cast<size_t>(ForwardCap(DescriptorLimit(), kDescriptorsPerProxiedForward));
  }
  auto [address, pick_error] = GetRandomAddress();
  if (pick_error) return {std::string(), pick_error};

  tcp::acceptor acceptor(loop);
  if (boost::system::error_code ec = io::Listen(acceptor, address))
    return {std::string(), Error("listen tcp " + EndpointText(address) + ": " + ec.message())};

  ProxyCallers::AddProxy(address);
  auto shared_log = std::make_shared<const LogSink>(log ? std::move(log) : StderrSink());
  net::co_spawn(loop, Serve(std::move(acceptor), std::move(shared_log), max_connections), net::detached);
  return {EndpointText(address), Error()};
}

}  // namespace pravellix::proxy
