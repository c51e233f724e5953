#include "server/public_entry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "common/go_quote.h"
#include "common/std_log.h"
#include "server/forwarding_headers.h"
#include "server/mux_stream_io.h"

namespace pravellix::server {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr uint32_t kRequestHeaderLimit = 32 * 1024;
constexpr uint32_t kResponseHeaderLimit = 64 * 1024;
constexpr auto kIdleLimit = 60s;            // a keep-alive connection's quiet time, a body's pauses
constexpr auto kStreamOpenLimit = 10s;      // the tunnel client's time to open the stream
constexpr auto kAnswerLimit = 120s;         // the local service's time to start its answer
constexpr size_t kChunk = 64 * 1024;

struct Outcome {
  int status = 0;
  bool keep_alive = false;
};

bool IsWebSocketUpgrade(const http::fields& fields) {
  auto connection = fields[http::field::connection];
  auto upgrade = fields[http::field::upgrade];
  return http::token_list(connection).exists("upgrade") && beast::iequals(upgrade, "websocket");
}

net::awaitable<Outcome> AnswerPlain(beast::tcp_stream& client, unsigned version, http::status status,
                                    std::string body, bool keep_alive) {
  http::response<http::string_body> response(status, version == 10 ? 10 : 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  client.expires_after(kIdleLimit);
  auto [ec, n] = co_await http::async_write(client, response, net::as_tuple(net::use_awaitable));
  co_return Outcome{static_cast<int>(status), keep_alive && !ec};
}

// Moves one message from a parser over `source` to `dest`, a fixed-size piece at a time. The
// parser's header has been read already; `refresh` renews the time limits before each step.
template <bool isRequest, class Source, class Dest, class Refresh>
net::awaitable<boost::system::error_code> RelayMessage(Source& source, beast::flat_buffer& source_buffer,
                                                       http::parser<isRequest, http::buffer_body>& parser,
                                                       Dest& dest, Refresh refresh) {
  http::serializer<isRequest, http::buffer_body> serializer(parser.get());
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  // Beast reads no more than the buffer's free capacity at a time: without room a body would
  // arrive in pieces of a few hundred bytes.
  source_buffer.reserve(kChunk);
  do {
    refresh();
    auto& body = parser.get().body();
    if (!parser.is_done()) {
      body.data = chunk.get();
      body.size = kChunk;
      auto [ec, n] = co_await http::async_read(source, source_buffer, parser, net::as_tuple(net::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      body.size = kChunk - body.size;
      body.data = chunk.get();
      body.more = !parser.is_done();
      if (ec) {
        // A message that broke off: what did arrive still goes on, then the failure ends it.
        if (body.size > 0) {
          body.more = true;
          co_await http::async_write(dest, serializer, net::as_tuple(net::use_awaitable));
        }
        co_return ec;
      }
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(dest, serializer, net::as_tuple(net::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  } while (!parser.is_done() || !serializer.is_done());
  co_return boost::system::error_code{};
}

// Raw bytes from the public client to the stream, then the stream's end.
net::awaitable<void> PipeClientToStream(beast::tcp_stream& client, std::shared_ptr<mux::MuxStream> stream) {
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (;;) {
    auto [ec, n] = co_await client.socket().async_read_some(net::buffer(chunk.get(), kChunk),
                                                            net::as_tuple(net::use_awaitable));
    if (n > 0) {
      auto [written, err] = co_await stream->Write(net::buffer(chunk.get(), n));
      if (err) {
        boost::system::error_code ignored;
        client.socket().close(ignored);
        break;
      }
    }
    if (ec) break;
  }
  co_await stream->Close();
}

// Raw bytes from the stream to the public client, then the end of the client's input.
net::awaitable<void> PipeStreamToClient(std::shared_ptr<mux::MuxStream> stream, beast::tcp_stream& client) {
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  boost::system::error_code ignored;
  for (;;) {
    auto [n, err] = co_await stream->Read(net::buffer(chunk.get(), kChunk));
    if (n > 0) {
      auto [ec, written] = co_await net::async_write(client.socket(), net::buffer(chunk.get(), n),
                                                     net::as_tuple(net::use_awaitable));
      if (ec) break;
    }
    if (err) {
      // The tunnel failed (rather than ended): the client's side has nothing more to say either.
      if (err != EofError()) client.socket().close(ignored);
      break;
    }
  }
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// After a 101 answer: hands over the bytes each side sent ahead, then relays raw bytes both ways.
net::awaitable<void> RelayUpgraded(beast::tcp_stream& client, beast::flat_buffer& client_ahead,
                                   std::shared_ptr<mux::MuxStream> stream, beast::flat_buffer& stream_ahead) {
  client.expires_never();
  stream->SetDeadline({});
  if (stream_ahead.size() > 0) {
    auto [ec, n] = co_await net::async_write(client.socket(), stream_ahead.data(), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    stream_ahead.consume(n);
  }
  if (client_ahead.size() > 0) {
    std::string ahead(static_cast<const char*>(client_ahead.data().data()), client_ahead.size());
    client_ahead.consume(client_ahead.size());
    auto [n, err] = co_await stream->Write(net::buffer(ahead));
    if (err) co_return;
  }
  co_await (PipeClientToStream(client, stream) && PipeStreamToClient(stream, client));
}

// Relays one request whose header has been read, and its answer. The outcome tells whether the
// public connection can carry another request.
net::awaitable<Outcome> RelayOne(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
                                 http::request_parser<http::buffer_body>& parser, PublicEntryContext& context,
                                 const std::string& peer_ip) {
  auto& request = parser.get();
  unsigned version = request.version();
  // A request whose body is still unread cannot be followed by another on this connection.
  bool reusable = request.keep_alive() && parser.is_done();

  const Project* project = context.projects->BySubdomain(SubdomainOfHost(request[http::field::host]));
  if (project == nullptr)
    co_return co_await AnswerPlain(client, version, http::status::not_found, kUnknownProjectBody, reusable);
  std::shared_ptr<Tunnel> tunnel = context.registry->Find(project->id);
  if (!tunnel) co_return co_await AnswerPlain(client, version, http::status::bad_gateway, kNoTunnelBody, reusable);

  bool websocket = IsWebSocketUpgrade(request);
  auto opened =
      co_await tunnel->RequestStream(websocket ? StreamProtocol::WebSocket : StreamProtocol::Http, kStreamOpenLimit);
  std::shared_ptr<mux::MuxStream> stream = std::move(opened.first);
  const Error& stream_err = opened.second;
  if (stream_err) {
    StdLog(fmt::format("public: project {}: no stream: {}", project->id, stream_err.Text()));
    co_return co_await AnswerPlain(client, version, http::status::bad_gateway, kNoTunnelBody, reusable);
  }

  // The client waits for our go-ahead before sending its body; give it here, so the local service
  // sees an ordinary request.
  if (beast::iequals(request[http::field::expect], "100-continue")) {
    request.erase(http::field::expect);
    if (!parser.is_done()) {
      client.expires_after(kIdleLimit);
      auto [ec, n] = co_await net::async_write(client, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                               net::as_tuple(net::use_awaitable));
      if (ec) {
        co_await stream->Close();
        co_return Outcome{0, false};
      }
    }
  }
  RewriteForwardingHeaders(request, project->target, peer_ip);
  bool head_request = request.method() == http::verb::head;
  bool wants_keep_alive = request.keep_alive();

  auto executor = co_await net::this_coro::executor;
  MuxStreamIo io(stream, executor);
  auto refresh = [&client, &stream] {
    client.expires_after(kIdleLimit);
    stream->SetDeadline(mux::MuxStream::Clock::now() + kIdleLimit);
  };
  boost::system::error_code ec = co_await RelayMessage(client, client_buffer, parser, io, refresh);
  if (ec) {
    co_await stream->Close();
    co_return Outcome{0, false};  // the client's request broke off, or the tunnel did: nothing to answer on
  }

  beast::flat_buffer stream_buffer;
  for (;;) {
    http::response_parser<http::buffer_body> response_parser;
    response_parser.header_limit(kResponseHeaderLimit);
    response_parser.body_limit(boost::none);
    if (head_request) response_parser.skip(true);
    stream->SetDeadline(mux::MuxStream::Clock::now() + kAnswerLimit);
    auto [read_ec, read_n] =
        co_await http::async_read_header(io, stream_buffer, response_parser, net::as_tuple(net::use_awaitable));
    if (read_ec) {
      co_await stream->Close();
      StdLog(fmt::format("public: project {}: no valid answer through the tunnel: {}", project->id, read_ec.message()));
      co_return co_await AnswerPlain(client, version, http::status::bad_gateway, kTunnelFailedBody, false);
    }
    auto& response = response_parser.get();
    int status = static_cast<int>(response.result_int());

    if (status == 101 && websocket) {
      http::response<http::empty_body> head(response.base());
      http::response_serializer<http::empty_body> head_writer(head);
      client.expires_after(kIdleLimit);
      auto [head_ec, head_n] = co_await http::async_write(client, head_writer, net::as_tuple(net::use_awaitable));
      if (!head_ec) co_await RelayUpgraded(client, client_buffer, stream, stream_buffer);
      co_await stream->Close();
      co_return Outcome{status, false};
    }
    if (status >= 100 && status < 200) {
      // An interim answer: passed on, then the real one follows on the same stream.
      http::response<http::empty_body> head(response.base());
      http::response_serializer<http::empty_body> head_writer(head);
      client.expires_after(kIdleLimit);
      auto [head_ec, head_n] = co_await http::async_write(client, head_writer, net::as_tuple(net::use_awaitable));
      if (head_ec) {
        co_await stream->Close();
        co_return Outcome{status, false};
      }
      continue;
    }

    bool keep_alive = wants_keep_alive && response.keep_alive() && !response_parser.need_eof();
    if (!keep_alive) response.keep_alive(false);
    boost::system::error_code relay_ec = co_await RelayMessage(io, stream_buffer, response_parser, client, refresh);
    co_await stream->Close();
    co_return Outcome{status, keep_alive && !relay_ec};
  }
}

}  // namespace

net::awaitable<void> ServePublicConnection(tcp::socket socket, PublicEntryContext& context) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer_ip = ec ? "unknown" : remote.address().to_string();
  beast::tcp_stream client(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    parser.body_limit(boost::none);
    client.expires_after(kIdleLimit);
    auto [read_ec, read_n] = co_await http::async_read_header(client, buffer, parser, net::as_tuple(net::use_awaitable));
    if (read_ec) {
      if (read_ec == http::error::header_limit) {
        co_await AnswerPlain(client, 11, http::status::request_header_fields_too_large, "request header too large\n", false);
      } else if (read_ec != http::error::end_of_stream && read_ec != beast::error::timeout &&
                 read_ec != net::error::connection_reset && read_ec != net::error::eof) {
        co_await AnswerPlain(client, 11, http::status::bad_request, "bad request\n", false);
      }
      break;
    }
    std::string method(parser.get().method_string());
    std::string target(parser.get().target());
    std::string host(parser.get()[http::field::host]);
    Outcome outcome = co_await RelayOne(client, buffer, parser, context, peer_ip);
    // The path without its query: queries often carry tokens that do not belong in a log.
    StdLog(fmt::format("public: {} {} {} from {} -> {}", GoQuote(method), GoQuote(host.substr(0, 200)),
                       GoQuote(target.substr(0, std::min<size_t>(target.find('?'), 200))), peer_ip,
                       outcome.status == 0 ? std::string("aborted") : std::to_string(outcome.status)));
    if (!outcome.keep_alive) break;
  }
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
  client.close();
}

}  // namespace pravellix::server
