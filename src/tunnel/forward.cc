/*
 * Turns the protocol of a control message into a local address, dials it and hands both
 * connections to Join, which relays until both directions end. ForwardStream opens the optional
 * tap first, so that a failed dial can be reported to it as well. The settings travel by reference
 * through each coroutine and are read after suspensions, so they must outlive the whole forward.
 */
#include "tunnel/forward.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/go_quote.h"
#include "tunnel/dial.h"
#include "tunnel/logger.h"

namespace pravellix::tunnel {

namespace {

net::awaitable<void> ForwardHttp(std::shared_ptr<mux::MuxStream> stream, std::shared_ptr<StreamTap> tap,
                                 const ForwardSettings& settings) {
  const Logger& log = settings.http_log ? *settings.http_log : HttpLogger();
  const std::string& address = settings.local_addr;
  if (log.Enabled(LogLevel::Debug)) log.Debug(fmt::format("Dialing local server {}", GoQuote(address)));
  net::ip::tcp::socket local(co_await net::this_coro::executor);
  ProxyCallers::Record caller;  // set when the local address is our own forwarding proxy
  net::ip::tcp::endpoint peer;
  if (Error error = co_await DialTcp(local, address, kLocalDialTimeout, &caller, &peer)) {
    log.Error(fmt::format("Dialing local server {} failed: {}", GoQuote(address), error.Text()));
    // The peer gets a complete 503 answer instead of a silent close. A failure to write it is
    // logged only at Debug, since the dial error is already reported; the tap learns whether the
    // answer went out.
    auto [n, write_error] = co_await stream->Write(net::buffer(kNoLocalServerAnswer));
    if (write_error) log.Debug(fmt::format("Copy in-mem response error: {}", write_error.Text()));
    if (tap) tap->DialFailed(error, !write_error);
    co_return;  // the caller closes the stream
  }
  co_await Join(std::move(local), peer, std::move(caller), std::move(stream), settings.print, std::move(tap));
}

net::awaitable<void> ForwardTcp(std::shared_ptr<mux::MuxStream> stream, int32_t port,
                                std::shared_ptr<StreamTap> tap, const ForwardSettings& settings) {
  const Logger& log = settings.tcp_log ? *settings.tcp_log : TcpLogger();
  // Port 0 does not end the forward here: the dial is still tried and its result decides.
  if (port == 0) log.Warning("TCP proxy to port 0");
  const std::string address = fmt::format("127.0.0.1:{}", port);
  if (log.Enabled(LogLevel::Debug)) log.Debug(fmt::format("Dialing local server: {}", GoQuote(address)));
  net::ip::tcp::socket local(co_await net::this_coro::executor);
  net::ip::tcp::endpoint peer;
  if (Error error = co_await DialTcp(local, address, kLocalDialTimeout, nullptr, &peer)) {
    log.Error(fmt::format("Dialing local server {} failed: {}", GoQuote(address), error.Text()));
    // False because no answer was written: raw TCP has no error reply to send, unlike the 503 in
    // ForwardHttp.
    if (tap) tap->DialFailed(error, false);
    co_return;  // the caller closes the stream
  }
  co_await Join(std::move(local), peer, {}, std::move(stream), settings.print, std::move(tap));
}

std::shared_ptr<StreamTap> OpenTap(const ForwardSettings& settings, const ControlMessage& message,
                                   std::string_view local_addr, mux::MuxStream& stream) {
  if (!settings.tap) return nullptr;
  return settings.tap->OpenStream(message, local_addr, stream.RemoteAddr());
}

}  // namespace

net::awaitable<void> ForwardStream(std::shared_ptr<mux::MuxStream> stream, ControlMessage message,
                                   const ForwardSettings& settings) {
  switch (message.Protocol) {
    case kProtocolHTTP:
    case kProtocolWebSocket: {
      // The tap is opened before the stream is moved on, because OpenTap still needs to
      // dereference it.
      auto tap = OpenTap(settings, message, settings.local_addr, *stream);
      co_await ForwardHttp(std::move(stream), std::move(tap), settings);
      co_return;
    }
    case kProtocolTCP: {
      std::shared_ptr<StreamTap> tap;
      // OpenTap would return null by itself; testing here saves formatting the address when nobody
      // watches.
      if (settings.tap)
        tap = OpenTap(settings, message, fmt::format("127.0.0.1:{}", message.LocalPort), *stream);
      co_await ForwardTcp(std::move(stream), message.LocalPort, std::move(tap), settings);
      co_return;
    }
    default:
      DefaultLogger().Error(fmt::format("Could not determine proxy function for {}", FormatValues(message)));
      co_return;  // the caller closes the stream
  }
}

}  // namespace pravellix::tunnel
