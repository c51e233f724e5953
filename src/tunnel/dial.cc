#include "common/host_port.h"
#include "common/as_tuple.h"
#include "tunnel/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace pravellix::tunnel {

namespace {

// The endpoint of an IP literal and a decimal port; nothing when either needs a lookup.
std::optional<net::ip::tcp::endpoint> NumericEndpoint(const std::string& host, const std::string& port) {
  unsigned number = 0;
  auto [end, parse_ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || parse_ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return net::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}
}  // namespace

std::string RemoteAddrText(const net::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  return EndpointText(endpoint);
}

namespace {

// Runs one connect operation, raced against `timeout` when it is not zero.
template <class Connect>
net::awaitable<Error> ConnectWithin(net::ip::tcp::socket& socket, std::string_view address,
                                    std::chrono::nanoseconds timeout, Connect connect) {
  using namespace net::experimental::awaitable_operators;
  boost::system::error_code ec;
  if (timeout.count() > 0) {
    net::steady_timer timer(socket.get_executor(), timeout);
    auto outcome = co_await (connect() || timer.async_wait(kAsTuple));
    if (outcome.index() == 1) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return Error(fmt::format("dial tcp {}: i/o timeout", address));
    }
    ec = std::get<0>(std::move(outcome));
  } else {
    ec = co_await connect();
  }
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return Error(fmt::format("dial tcp {}: connect: {}", address, ec.message()));
  }
  socket.set_option(net::ip::tcp::no_delay(true), ec);
  co_return Error{};
}

}  // namespace

net::awaitable<Error> DialTcp(net::ip::tcp::socket& socket, std::string_view address,
                              std::chrono::nanoseconds timeout, ProxyCallers::Record* caller) {
  std::string host, port;
  if (SplitHostPort(address, host, port) != HostPortSplit::kOk) {
    co_return Error(fmt::format("dial tcp {}: missing port in address", address));
  }
  auto executor = co_await net::this_coro::executor;
  net::ip::tcp::resolver::results_type endpoints;
  if (auto endpoint = NumericEndpoint(host, port)) {
    // A literal address needs no lookup; the resolver would hand it to a helper thread and back.
    endpoints = net::ip::tcp::resolver::results_type::create(*endpoint, host, port);
  } else {
    net::ip::tcp::resolver resolver(executor);
    auto [resolve_ec, resolved] = co_await resolver.async_resolve(host, port, kAsTuple);
    if (resolve_ec) {
      co_return Error(fmt::format("dial tcp: lookup {}: {}", host, resolve_ec.message()));
    }
    endpoints = std::move(resolved);
  }
  if (caller && endpoints.size() == 1 && ProxyCallers::IsProxy(endpoints.begin()->endpoint())) {
    // One of our own proxies: it serves only connections from a port recorded as its caller.
    const net::ip::tcp::endpoint proxy = endpoints.begin()->endpoint();
    auto [record, prepare_ec] = ProxyCallers::Prepare(socket, proxy);
    if (prepare_ec) co_return Error(fmt::format("dial tcp {}: {}", address, prepare_ec.message()));
    Error error =
        co_await ConnectWithin(socket, address, timeout, [&]() -> net::awaitable<boost::system::error_code> {
          auto [ec] = co_await socket.async_connect(proxy, kAsTuple);
          co_return ec;
        });
    if (!error) *caller = std::move(record);
    co_return error;
  }
  co_return co_await ConnectWithin(
      socket, address, timeout, [&]() -> net::awaitable<boost::system::error_code> {
        auto [ec, endpoint] = co_await net::async_connect(socket, endpoints, kAsTuple);
        co_return ec;
      });
}

}  // namespace pravellix::tunnel
