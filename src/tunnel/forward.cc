#include "tunnel/forward.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/go_quote.h"
#include "tunnel/dial.h"
#include "tunnel/logger.h"

namespace pravellix::tunnel {

namespace {

net::awaitable<void> ForwardHttp(std::shared_ptr<mux::MuxStream> stream, const ForwardSettings& settings) {
  Logger& log = HttpLogger();
  const std::string& address = settings.local_addr;
  log.Debug(fmt::format("Dialing local server {}", GoQuote(address)));
  net::ip::tcp::socket local(co_await net::this_coro::executor);
  ProxyCallers::Record caller;  // set when the local address is our own forwarding proxy
  net::ip::tcp::endpoint peer;
  if (Error error = co_await DialTcp(local, address, kLocalDialTimeout, &caller, &peer)) {
    log.Error(fmt::format("Dialing local server {} failed: {}", GoQuote(address), error.Text()));
    auto [n, write_error] = co_await stream->Write(net::buffer(kNoLocalServerAnswer));
    if (write_error) log.Debug(fmt::format("Copy in-mem response error: {}", write_error.Text()));
    co_return;  // the caller closes the stream
  }
  co_await Join(std::move(local), peer, std::move(caller), std::move(stream), settings.print);
}

net::awaitable<void> ForwardTcp(std::shared_ptr<mux::MuxStream> stream, int32_t port,
                                const ForwardSettings& settings) {
  Logger& log = TcpLogger();
  if (port == 0) log.Warning("TCP proxy to port 0");
  const std::string address = fmt::format("127.0.0.1:{}", port);
  log.Debug(fmt::format("Dialing local server: {}", GoQuote(address)));
  net::ip::tcp::socket local(co_await net::this_coro::executor);
  net::ip::tcp::endpoint peer;
  if (Error error = co_await DialTcp(local, address, kLocalDialTimeout, nullptr, &peer)) {
    log.Error(fmt::format("Dialing local server {} failed: {}", GoQuote(address), error.Text()));
    co_return;  // the caller closes the stream
  }
  co_await Join(std::move(local), peer, {}, std::move(stream), settings.print);
}

}  // namespace

net::awaitable<void> ForwardStream(std::shared_ptr<mux::MuxStream> stream, ControlMessage message,
                                   const ForwardSettings& settings) {
  switch (message.Protocol) {
    case kProtocolHTTP:
    case kProtocolWebSocket:
      co_await ForwardHttp(std::move(stream), settings);
      co_return;
    case kProtocolTCP:
      co_await ForwardTcp(std::move(stream), message.LocalPort, settings);
      co_return;
    default:
      DefaultLogger().Error(fmt::format("Could not determine proxy function for {}", FormatValues(message)));
      co_return;  // the caller closes the stream
  }
}

}  // namespace pravellix::tunnel
