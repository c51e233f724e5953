/*
 * Writes the CONNECT request that opens a tunnel connection and judges the server's answer. The
 * identifier passes through the same cleaning for the request and for its log text, so both show
 * the same value. The answer yields either an error or the bytes that followed an accepted header,
 * which belong to the session that comes next.
 */
#include "tunnel/connect_request.h"
#include "common/as_tuple.h"
#include "io/deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace pravellix::tunnel {

namespace http = boost::beast::http;

namespace {}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The character after a hyphen takes the capital even if it is no letter: "x-my-ID" becomes
    // "X-My-Id", but "x-1a" becomes "X-1a".
    upper = c == '-';
  }
  return key;
}

// Line breaks become spaces before the trim, so a value stays on its one header line: " a\r\nb\n"
// gives "a", two spaces, "b". A blank value gives an empty string.
std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

std::string ControlUrl(std::string_view remote_addr, bool tls) {
  return fmt::format("{}://{}{}", tls ? "https" : "http", remote_addr, kControlPath);
}

std::string BuildConnectRequest(std::string_view remote_addr, std::string_view identifier) {
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n{}: {}\r\n\r\n", kControlPath,
                     remote_addr, kUserAgent, CanonicalHeaderKey(kIdentifierHeader),
                     SanitizeHeaderValue(identifier));
}

std::string DescribeConnectRequest(std::string_view url, std::string_view remote_addr,
                                   std::string_view identifier) {
  return fmt::format("{{Method:CONNECT URL:{} Proto:HTTP/1.1 Host:{} Header:{{{}:{}}}}}", url, remote_addr,
                     CanonicalHeaderKey(kIdentifierHeader), SanitizeHeaderValue(identifier));
}

namespace {

// Reads the answer and checks it, without a time limit of its own.
net::awaitable<ConnectResponse> ReadAndCheck(mux::Transport& socket, std::string_view url) {
  ConnectResponse result;
  // The buffer is capped at header and body limits together, so an answer cannot grow it further.
  boost::beast::flat_buffer buffer(kMaxResponseHeaderBytes + kMaxRefusalBodyBytes);
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxResponseHeaderBytes);
  parser.body_limit(kMaxRefusalBodyBytes);

  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kAsTuple);
  if (ec) {
    result.error = Error(fmt::format("reading CONNECT response from {} failed: {}", url, ec.message()));
    co_return result;
  }
  const auto& head = parser.get();
  const unsigned code = head.result_int();
  const std::string status = fmt::format("{:03} {}", code, std::string_view(head.reason()));
  // Code and reason must both match: a 200 with another reason phrase is handled as a refusal
  // below.
  if (code == 200 && status == kConnectedStatus) {
    const auto data = buffer.data();
    // The read may take in more than the header. These bytes are already off the socket, so
    // dropping them would lose the start of the session's data.
    result.trailing_bytes.assign(static_cast<const char*>(data.data()), data.size());
    co_return result;
  }

  // A refusal: its body explains why. A success answer to CONNECT carries no body by definition,
  // so none is waited for.
  std::string body;
  // A parser that is already done, as after "Content-Length: 0", has no body left to read.
  if (!(code >= 200 && code < 300) && !parser.is_done()) {
    auto [body_ec, body_n] = co_await http::async_read(socket, buffer, parser, kAsTuple);
    // An end of stream is no failure here: the refusal is reported with the body parsed so far.
    if (body_ec && body_ec != http::error::end_of_stream) {
      result.error = Error(fmt::format("tunnel server error: status={}, error={}", code, body_ec.message()));
      co_return result;
    }
  }
  // For a success code the body text stays empty, so a 204 reports "status=204, body=".
  if (!(code >= 200 && code < 300)) body = parser.get().body();
  result.error = Error(fmt::format("tunnel server error: status={}, body={}", code, body));
  co_return result;
}

}  // namespace

// The limit covers the whole answer, a refusal's body included, not each read. An empty outcome
// means that time ran out, which is reported as an i/o timeout.
net::awaitable<ConnectResponse> ReadConnectResponse(mux::Transport& connection, std::string_view url,
                                                    std::chrono::nanoseconds limit) {
  auto read = io::BeforeDeadline(ReadAndCheck(connection, url), limit);
  auto outcome = co_await std::move(read);
  if (outcome) co_return std::move(*outcome);
  ConnectResponse timed_out;
  timed_out.error = Error(fmt::format("reading CONNECT response from {} failed: i/o timeout", url));
  co_return timed_out;
}

}  // namespace pravellix::tunnel
