/*
 * Sends one HTTP request on a new connection, blocking or as a coroutine, and turns the outcome
 * into a PublicAnswer. Both forms take the same path: connect, write what MakeRequest built, read
 * into a parser. Whichever step fails, FromParser packs the error together with what the parser
 * holds by then, so network errors reach the test as values.
 */
#include "support/public_fetch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/reference_service.h"

namespace pravellix::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Answers of up to 1 GiB are read whole.
constexpr uint64_t kBodyLimit = 1u << 30;

http::request<http::string_body> MakeRequest(const std::string& host, http::verb method,
                                             const std::string& target, std::string body) {
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  return req;
}

// Without a complete header the status stays 0. An answer cut off in its body keeps its real
// status beside the error and the part that arrived. The body is moved out, so call this once for
// each parser.
PublicAnswer FromParser(boost::system::error_code ec, http::response_parser<http::string_body>& parser) {
  PublicAnswer answer;
  answer.error = ec;
  if (parser.is_header_done()) {
    answer.status = static_cast<int>(parser.get().result_int());
    answer.headers = parser.get().base();
  }
  answer.body = std::move(parser.get().body());
  return answer;
}

}  // namespace

std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  // The i / 4096 term shifts each block, so a block put in the wrong place is noticed: byte 0 is
  // 0, byte 4096 is (28672 + 1) mod 251 = 59.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) % 251);
  return s;
}

PublicAnswer FetchPublic(const std::string& entry, const std::string& host, http::verb method,
                         const std::string& target, const std::string& body, std::chrono::seconds limit) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(limit);
  // A parser, unlike a plain message, still gives access to the partial body after a failed read,
  // and lets the body limit be raised.
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  stream.connect(EndpointOf(entry), ec);
  if (ec) return FromParser(ec, parser);
  auto req = MakeRequest(host, method, target, body);
  http::write(stream, req, ec);
  if (ec) return FromParser(ec, parser);
  beast::flat_buffer buffer;
  http::read(stream, buffer, parser, ec);
  return FromParser(ec, parser);
}

// Takes its strings by value, since the coroutine's frame must own them while it is suspended.
net::awaitable<PublicAnswer> FetchPublicAsync(std::string entry, std::string host, http::verb method,
                                              std::string target, std::string body,
                                              std::chrono::seconds limit) {
  constexpr auto use = net::as_tuple(net::use_awaitable);
  beast::tcp_stream stream(co_await net::this_coro::executor);
  // Set once, so connect, write and read share `limit`.
  stream.expires_after(limit);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [cec] = co_await stream.async_connect(EndpointOf(entry), use);
  if (cec) co_return FromParser(cec, parser);
  auto req = MakeRequest(host, method, target, std::move(body));
  auto [wec, wn] = co_await http::async_write(stream, req, use);
  if (wec) co_return FromParser(wec, parser);
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use);
  co_return FromParser(rec, parser);
}

}  // namespace pravellix::testing
