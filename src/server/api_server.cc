/*
 * Carries one accepted connection through the TLS handshake, a loop of requests and the TLS
 * shutdown. Each request is read whole, passed to ApiHandler::Answer and its response written
 * before the next is read. Deadlines sit on the TCP stream beneath TLS, and each new one replaces
 * the last.
 */
#include "server/api_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/listener.h"

namespace pravellix::server {
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {
constexpr auto kApiHandshakeLimit = 10s;
constexpr auto kApiIdleLimit = 60s;
constexpr uint32_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kBodyLimit = 64 * 1024;
}  // namespace

net::awaitable<void> ServeApiConnection(net::ip::tcp::socket socket, const net::ip::tcp::endpoint& remote,
                                        net::ssl::context& tls, const ApiHandler& handler) {
  const std::string peer = EndpointText(remote);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);

  beast::get_lowest_layer(stream).expires_after(kApiHandshakeLimit);
  auto [handshake_ec] =
      co_await stream.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
  if (handshake_ec) co_return;

  // Lives outside the loop because one read may also take in the start of the next request, which
  // the next parser needs.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Not renewed before the write, so one limit of 60 seconds covers waiting for a request,
    // reading it and sending its answer.
    beast::get_lowest_layer(stream).expires_after(kApiIdleLimit);
    auto [read_ec, read_n] =
        co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (read_ec) {
      // Only the two size limits get an answer; a timeout, a disconnect or a malformed request
      // ends the loop without one.
      if (read_ec == http::error::header_limit || read_ec == http::error::body_limit) {
        http::response<http::string_body> too_large(http::status::payload_too_large, 11);
        too_large.set(http::field::content_type, "text/plain; charset=utf-8");
        too_large.body() = "request too large\n";
        too_large.keep_alive(false);
        too_large.prepare_payload();
        co_await http::async_write(stream, too_large, net::as_tuple(net::use_awaitable));
      }
      break;
    }
    http::request<http::string_body> request = parser.release();
    http::response<http::string_body> response = handler.Answer(request, peer);
    auto [write_ec, write_n] =
        co_await http::async_write(stream, response, net::as_tuple(net::use_awaitable));
    if (write_ec || !response.keep_alive()) break;
  }
  // The shutdown waits for the peer's closing message, so it gets its own deadline, or a silent
  // peer could hold the coroutine for the rest of the idle limit.
  beast::get_lowest_layer(stream).expires_after(kApiHandshakeLimit);
  co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

}  // namespace pravellix::server
