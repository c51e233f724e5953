/*
 * Reads request heads from one client in a loop and answers each with a refusal, a redirect or the
 * result of ForwardRequest. The client's buffer outlives the parser of a single request, so bytes
 * read beyond one head stay available to the steps that follow. A refusal ends the loop, while a
 * redirect or a forwarded request lets it continue only if the connection can carry another
 * request.
 */
#include "proxy/serve_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <string>

#include "common/as_tuple.h"
#include "proxy/body_transfer.h"
#include "proxy/clean_path.h"
#include "proxy/client_connection.h"
#include "proxy/forward_request.h"
#include "proxy/wire_format.h"

namespace pravellix::proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Parse failures are the peer's fault and get an answer; transport failures end silently.
bool IsParseError(const boost::system::error_code& ec) {
  // bad_target merely supplies Beast's HTTP error category for the comparison. The two excluded
  // codes share that category but mean that the peer closed, either between messages or in the
  // middle of one.
  return ec.category() == boost::system::error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string RefusalFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return SimpleResponse(431, "Content-Type: text/plain; charset=utf-8\r\n",
                          "431 Request Header Fields Too Large", true);
  }
  return SimpleResponse(400, "Content-Type: text/plain; charset=utf-8\r\n", "400 Bad Request", true);
}

// Quotes are escaped too because RedirectTo places the text inside a double-quoted attribute:
// /a?x=1&y=2 becomes /a?x=1&amp;y=2, and a double quote becomes &#34;.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// 301 to the clean path, keeping the query.
std::string RedirectTo(const std::string& location, bool is_head, bool close) {
  std::string body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  std::string extra = "Content-Type: text/html; charset=utf-8\r\nLocation: " + location + "\r\n";
  std::string text = SimpleResponse(301, extra, body, close);
  // An answer to HEAD states the length a GET would get, without the body.
  if (is_head) text.resize(text.size() - body.size());
  return text;
}

}  // namespace

net::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<const LogSink> log) {
  ClientConnection client(std::move(socket));
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // Without this, Beast's default limit for request bodies would make large uploads fail.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(client.socket, client.buffer, parser, kAsTuple);
    if (ec) {
      if (IsParseError(ec)) co_await WriteText(client.socket, RefusalFor(ec));
      break;
    }

    std::string path, query;
    if (!SplitRequestTarget(parser.get().target(), path, query)) {
      co_await WriteText(client.socket, RefusalFor(http::error::bad_target));
      break;
    }
    bool is_connect = parser.get().method() == http::verb::connect;
    std::string clean = CleanPath(path);
    if (!is_connect && clean != path) {
      std::string location = query.empty() ? clean : clean + "?" + query;
      // After the head, is_done() is false when a body is still to come. Its bytes would be read
      // as the next request, so a redirected POST with "Content-Length: 5" closes the connection.
      bool close = !parser.is_done() || !parser.get().keep_alive();
      if (co_await WriteText(client.socket,
                             RedirectTo(location, parser.get().method() == http::verb::head, close))) {
        break;
      }
      if (close) break;
      continue;
    }
    // The question mark is added only for a non-empty query: "/a" with "x=1" gives "/a?x=1", and
    // with no query stays "/a".
    parser.get().target(query.empty() ? path : path + "?" + query);
    // Stays false if ForwardRequest throws, which ends the loop below.
    bool keep_alive = false;
    try {
      keep_alive = co_await ForwardRequest(client, parser, *log);
    } catch (const std::exception&) {
      // Last line of defence (e.g. memory exhaustion): lose this connection, never the process.
    }
    if (!keep_alive) break;
  }
  client.Abort();
}

}  // namespace pravellix::proxy
