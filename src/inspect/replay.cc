/*
 * Rebuilds a recorded request as bytes, sends it over a fresh connection and turns the answer into
 * JSON. The request is copied out of the exchange first, and the coroutine then works on that copy
 * alone. Failures in connecting, writing or reading do not throw here but end the replay early
 * with an error object.
 */
#include "inspect/replay.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "common/as_tuple.h"
#include "inspect/exchange_json.h"
#include "tunnel/dial.h"
#include "tunnel/forward.h"

namespace pravellix::inspect {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

// Covers writing and reading together, since it is set once after connecting; the dial has its own
// timeout.
constexpr auto kReplayLimit = std::chrono::seconds(30);
// A longer answer body makes the read fail, and with it the replay, rather than being cut.
constexpr size_t kAnswerLimit = 16 * 1024 * 1024;

json::object FailedReplay(std::string text) {
  json::object out;
  out["ok"] = false;
  out["error"] = std::move(text);
  return out;
}

}  // namespace

ReplayRequest ReplayRequestOf(const Exchange& exchange) {
  ReplayRequest request;
  request.head = exchange.request.head.raw;
  request.body = exchange.request.body.bytes;
  request.chunked = exchange.request.head.chunked;
  request.head_method = exchange.request.head.method == "HEAD";
  return request;
}

// The parameters are taken by value so that they live in the coroutine's frame across every
// suspension.
net::awaitable<json::object> Replay(ReplayRequest request, std::string local_addr, size_t body_limit) {
  const auto started = std::chrono::steady_clock::now();
  net::ip::tcp::socket socket(co_await net::this_coro::executor);
  ProxyCallers::Record caller;  // lets our own forwarding proxy serve the connection
  if (Error error = co_await tunnel::DialTcp(socket, local_addr, tunnel::kLocalDialTimeout, &caller)) {
    co_return FailedReplay(
        fmt::format("connecting to the local service {} failed: {}", local_addr, error.Text()));
  }
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kReplayLimit);

  std::string wire = std::move(request.head);
  if (request.chunked) {
    // The body was recorded without its framing; one chunk carries it all.
    if (!request.body.empty()) wire += fmt::format("{:x}\r\n{}\r\n", request.body.size(), request.body);
    wire += "0\r\n\r\n";
  } else {
    wire += request.body;
  }
  auto [write_ec, written] = co_await net::async_write(stream, net::buffer(wire), kAsTuple);
  if (write_ec) co_return FailedReplay(fmt::format("sending the request failed: {}", write_ec.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(kAnswerLimit);
  // An answer to HEAD may announce a Content-Length yet send no body; without this the parser
  // would wait for bytes that never come.
  if (request.head_method) parser.skip(true);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  if (read_ec) co_return FailedReplay(fmt::format("reading the answer failed: {}", read_ec.message()));
  caller.Release();

  const auto& answer = parser.get();
  MessageHead head;
  head.status = static_cast<int>(answer.result_int());
  head.reason = std::string(answer.reason());
  head.version = answer.version();
  // Repeated fields such as Set-Cookie each keep their own entry, which is why the JSON below uses
  // an array of pairs, not an object.
  for (const auto& field : answer)
    head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  head.chunked = answer.chunked();
  const std::string& body = answer.body();
  // A view into the parser's body, cut to body_limit: with a limit of 65536, a body of 100000
  // bytes is shown in part, but its full size is still reported.
  const std::string_view preview = std::string_view(body).substr(0, std::min(body.size(), body_limit));

  json::object out;
  out["ok"] = true;
  out["status"] = head.status;
  out["reason"] = head.reason;
  json::array headers;
  for (const auto& [name, value] : head.fields)
    headers.push_back(json::array{json::string(name), json::string(value)});
  out["headers"] = std::move(headers);
  out["body"] = BodyJson(head, preview, body.size(), preview.size() == body.size(), false);
  out["durationMs"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  co_return out;
}

}  // namespace pravellix::inspect
