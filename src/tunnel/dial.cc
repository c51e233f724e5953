#include "common/host_port.h"
#include "common/as_tuple.h"
#include "common/nonblocking_socket.h"
#include "tunnel/dial.h"
#include "io/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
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

// Waits for a connect in progress to end, within `deadline` when there is one; nothing when the
// deadline came first (the wait was then cancelled; the connect is still in progress).
net::awaitable<std::optional<boost::system::error_code>> FinishConnectBefore(
    net::ip::tcp::socket& socket, std::optional<io::WaitClock::time_point> deadline) {
  if (!deadline) co_return co_await FinishConnect(socket);
  auto finished = io::BeforeDeadline(FinishConnect(socket), *deadline);
  co_return co_await std::move(finished);
}

// Connects to each endpoint in turn until one answers, within `timeout` when it is not zero.
net::awaitable<Error> ConnectWithin(net::ip::tcp::socket& socket, std::string_view address,
                                    std::chrono::nanoseconds timeout,
                                    const net::ip::tcp::resolver::results_type& endpoints,
                                    net::ip::tcp::endpoint* peer) {
  // The time limit starts with the dial, but it is watched only once a connect has to be waited
  // for: to a local service the connect usually completes at once.
  std::optional<io::WaitClock::time_point> deadline;
  if (timeout.count() > 0) {
    deadline = io::WaitClock::now() + std::chrono::duration_cast<io::WaitClock::duration>(timeout);
  }
  bool expired = false;
  boost::system::error_code ec = net::error::host_not_found;
  for (const auto& entry : endpoints) {
    if (auto outcome = StartConnect(socket, entry.endpoint())) {
      ec = *outcome;
    } else {
      std::optional<boost::system::error_code> finished = co_await FinishConnectBefore(socket, deadline);
      expired = !finished;
      if (finished) ec = *finished;
    }
    if (expired) break;  // out of time: no other endpoint is tried
    if (!ec) {
      if (peer) *peer = entry.endpoint();
      break;
    }
    // Closed under us by another task: no other endpoint is tried.
    if (ec == net::error::operation_aborted) break;
    boost::system::error_code ignored;
    socket.close(ignored);  // the next endpoint gets a fresh socket
  }
  if (expired) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return Error(fmt::format("dial tcp {}: i/o timeout", address));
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
                              std::chrono::nanoseconds timeout, ProxyCallers::Record* caller,
                              net::ip::tcp::endpoint* peer) {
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
    auto [record, prepare_ec] = ProxyCallers::Prepare(socket, endpoints.begin()->endpoint());
    if (prepare_ec) co_return Error(fmt::format("dial tcp {}: {}", address, prepare_ec.message()));
    Error error = co_await ConnectWithin(socket, address, timeout, endpoints, peer);
    if (!error) *caller = std::move(record);
    co_return error;
  }
  co_return co_await ConnectWithin(socket, address, timeout, endpoints, peer);
}

}  // namespace pravellix::tunnel
