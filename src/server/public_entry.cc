#include "server/public_entry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "common/pipe.h"
#include "mux/stream_io.h"

namespace pravellix::server {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr uint32_t kRequestHeaderLimit = 32 * 1024;
constexpr uint32_t kResponseHeaderLimit = 64 * 1024;
constexpr auto kIdleLimit = 60s;        // a keep-alive connection's quiet time, a body's pauses
constexpr auto kStreamOpenLimit = 10s;  // the tunnel client's time to open the stream
constexpr auto kAnswerLimit = 120s;     // the local service's time to start its answer
constexpr size_t kChunk = 64 * 1024;
constexpr PipeOptions kRawCopy{.first_buffer = kChunk, .max_buffer = kChunk};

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

// How relaying one message ended: `ec` is empty when it arrived whole; otherwise `at_source` tells
// whether reading it failed (the sender broke off) or writing it on (the receiver is gone).
struct RelayResult {
  boost::system::error_code ec;
  bool at_source = false;
};

// Moves one message from a parser over `source` to `dest`, a fixed-size piece at a time. The
// parser's header has been read already; `refresh` renews the time limits before each step.
template <bool isRequest, class Source, class Dest, class Refresh>
net::awaitable<RelayResult> RelayMessage(Source& source, beast::flat_buffer& source_buffer,
                                         http::parser<isRequest, http::buffer_body>& parser, Dest& dest,
                                         Refresh refresh) {
  http::serializer<isRequest, http::buffer_body> serializer(parser.get());
  std::unique_ptr<char[]> chunk;  // only a message with a body needs one
  size_t chunk_size = 0;
  do {
    refresh();
    auto& body = parser.get().body();
    if (!parser.is_done()) {
      if (!chunk) {
        // A body of known length needs no larger a piece than itself. A small answer then takes
        // no 64 KiB block: freed and taken again for every request, those made the heap shrink
        // and grow, a system call and a page fault per page each time.
        const boost::optional<uint64_t> length = parser.content_length();
        chunk_size = length && *length > 0 && *length < kChunk ? static_cast<size_t>(*length) : kChunk;
        chunk.reset(new char[chunk_size]);
        // Beast reads no more than the buffer's free capacity at a time: without room a body
        // would arrive in pieces of a few hundred bytes.
        source_buffer.reserve(chunk_size);
      }
      body.data = chunk.get();
      body.size = chunk_size;
      auto [ec, n] =
          co_await http::async_read(source, source_buffer, parser, net::as_tuple(net::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      body.size = chunk_size - body.size;
      body.data = chunk.get();
      body.more = !parser.is_done();
      if (ec) {
        // A message that broke off: what did arrive still goes on, then the failure ends it.
        if (body.size > 0) {
          body.more = true;
          co_await http::async_write(dest, serializer, net::as_tuple(net::use_awaitable));
        }
        co_return RelayResult{ec, true};
      }
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(dest, serializer, net::as_tuple(net::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return RelayResult{ec, false};
  } while (!parser.is_done() || !serializer.is_done());
  co_return RelayResult{};
}

// Raw bytes from the public client to the stream (those it sent ahead first), then the stream's end.
net::awaitable<void> PipeClientToStream(beast::tcp_stream& client, net::const_buffer ahead,
                                        std::shared_ptr<mux::MuxStream> stream) {
  PipeResult copy = co_await Pipe(client.socket(), *stream, kRawCopy, ahead);
  if (copy.failure && !copy.at_source) {
    // The tunnel cannot take more: the client's side of the exchange is over too.
    boost::system::error_code ignored;
    client.socket().close(ignored);
  }
  // The client is done sending; the answer may still be on its way back.
  co_await stream->CloseWrite();
}

// Raw bytes from the stream to the public client (those it sent ahead first), then the end of the
// client's input.
net::awaitable<void> PipeStreamToClient(std::shared_ptr<mux::MuxStream> stream, net::const_buffer ahead,
                                        beast::tcp_stream& client) {
  PipeResult copy = co_await Pipe(*stream, client.socket(), kRawCopy, ahead);
  boost::system::error_code ignored;
  // The tunnel failed (rather than ended): the client's side has nothing more to say either.
  if (copy.failure && copy.at_source) client.socket().close(ignored);
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// After a 101 answer: the bytes each side sent behind its head, then raw bytes both ways.
net::awaitable<void> RelayUpgraded(beast::tcp_stream& client, beast::flat_buffer& client_ahead,
                                   std::shared_ptr<mux::MuxStream> stream, beast::flat_buffer& stream_ahead) {
  client.expires_never();
  stream->SetDeadline({});
  co_await (PipeClientToStream(client, client_ahead.data(), stream) &&
            PipeStreamToClient(stream, stream_ahead.data(), client));
}

// The rest of a request (its body) on its way from the public client to the stream, relayed while
// the answer comes back: a local service may answer before it has read the whole body (a 413, say),
// and that answer must reach the client at once.
class RequestSide {
 public:
  RequestSide(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
              http::request_parser<http::buffer_body>& parser, std::shared_ptr<mux::MuxStream> stream,
              net::any_io_executor executor)
      : client_(client),
        client_buffer_(client_buffer),
        parser_(parser),
        stream_(std::move(stream)),
        io_(stream_, executor),
        finished_(executor, net::steady_timer::time_point::max()) {}

  // Starts the relay. The owner must await Finish (or Stop) before any of the references it holds
  // goes away.
  void Start() { net::co_spawn(finished_.get_executor(), Run(), net::detached); }

  bool done() const { return done_; }
  // The client broke off its request: there is nobody to answer.
  bool client_broke_off() const { return done_ && broke_off_; }
  bool whole() const { return done_ && !result_.ec; }

  net::awaitable<void> Finish() {
    while (!done_) co_await finished_.async_wait(net::as_tuple(net::use_awaitable));
  }

  // Ends the relay early: nothing more goes to the stream, and a read of the client is cut short.
  net::awaitable<void> Stop() {
    if (!done_) {
      stopping_ = true;
      co_await stream_->Close();
      client_.cancel();
    }
    co_await Finish();
  }

 private:
  net::awaitable<void> Run() {
    auto refresh = [this] {
      client_.expires_after(kIdleLimit);
      stream_->SetWriteDeadline(mux::MuxStream::Clock::now() + kIdleLimit);
    };
    result_ = co_await RelayMessage(client_, client_buffer_, parser_, io_, refresh);
    broke_off_ = result_.ec && result_.at_source && !stopping_;
    // The client went away mid-request: the stream's end tells the answer's side to give up too.
    if (broke_off_) co_await stream_->Close();
    done_ = true;
    finished_.cancel();
  }

  beast::tcp_stream& client_;
  beast::flat_buffer& client_buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::shared_ptr<mux::MuxStream> stream_;
  mux::MuxStreamIo io_;
  net::steady_timer finished_;
  RelayResult result_;
  bool done_ = false;
  bool stopping_ = false;
  bool broke_off_ = false;
};

// After an answer that came before the whole request: the rest of the request is read and dropped
// for a short while, so the client sees the answer rather than a reset, then the connection ends.
net::awaitable<void> DropRestOfRequest(beast::tcp_stream& client) {
  constexpr auto kLinger = 2s;
  constexpr size_t kMaxDropped = 4 << 20;
  boost::system::error_code ignored;
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  size_t dropped = 0;
  client.expires_after(kLinger);
  while (dropped < kMaxDropped) {
    auto [ec, n] =
        co_await client.async_read_some(net::buffer(chunk.get(), kChunk), net::as_tuple(net::use_awaitable));
    dropped += n;
    if (ec) break;
  }
}

// Reads the answer from the stream and relays it to the client while the request's side still
// runs. An answer that comes before the whole request ends the connection after it: the rest of
// the request is dropped, not pushed through the tunnel for nothing.
net::awaitable<Outcome> RelayAnswer(beast::tcp_stream& client, std::shared_ptr<mux::MuxStream> stream,
                                    RequestSide& request_side, net::any_io_executor executor,
                                    unsigned version, bool head_request, bool websocket,
                                    bool wants_keep_alive, beast::flat_buffer& client_buffer,
                                    int project_id) {
  mux::MuxStreamIo io(stream, executor);
  auto refresh = [&client, &stream] {
    client.expires_after(kIdleLimit);
    stream->SetReadDeadline(mux::MuxStream::Clock::now() + kIdleLimit);
  };
  beast::flat_buffer stream_buffer;
  for (;;) {
    http::response_parser<http::buffer_body> response_parser;
    response_parser.header_limit(kResponseHeaderLimit);
    response_parser.body_limit(boost::none);
    if (head_request) response_parser.skip(true);
    stream->SetReadDeadline(mux::MuxStream::Clock::now() + kAnswerLimit);
    auto [read_ec, read_n] = co_await http::async_read_header(io, stream_buffer, response_parser,
                                                              net::as_tuple(net::use_awaitable));
    if (read_ec) {
      co_await request_side.Stop();
      // The client's request broke off, or the tunnel did: a client that left gets no answer.
      if (request_side.client_broke_off()) co_return Outcome{0, false};
      StdLog(fmt::format("public: project {}: no valid answer through the tunnel: {}", project_id,
                         read_ec.message()));
      co_return co_await AnswerPlain(client, version, http::status::bad_gateway, kTunnelFailedBody, false);
    }
    auto& response = response_parser.get();
    int status = static_cast<int>(response.result_int());

    if (status == 101 && websocket) {
      // The upgrade request has no body: its relay is over, and what the client sent behind it is
      // the first of the raw bytes.
      co_await request_side.Finish();
      if (!request_side.whole()) co_return Outcome{0, false};
      http::response<http::empty_body> head(response.base());
      http::response_serializer<http::empty_body> head_writer(head);
      client.expires_after(kIdleLimit);
      auto [head_ec, head_n] =
          co_await http::async_write(client, head_writer, net::as_tuple(net::use_awaitable));
      if (!head_ec) co_await RelayUpgraded(client, client_buffer, stream, stream_buffer);
      co_return Outcome{status, false};
    }
    if (status >= 100 && status < 200) {
      // An interim answer: passed on, then the real one follows on the same stream.
      http::response<http::empty_body> head(response.base());
      http::response_serializer<http::empty_body> head_writer(head);
      client.expires_after(kIdleLimit);
      auto [head_ec, head_n] =
          co_await http::async_write(client, head_writer, net::as_tuple(net::use_awaitable));
      if (head_ec) co_return Outcome{status, false};
      continue;
    }

    // An answer that starts before the request has been sent whole ends the connection.
    bool keep_alive =
        wants_keep_alive && response.keep_alive() && !response_parser.need_eof() && request_side.done();
    if (!keep_alive) response.keep_alive(false);
    RelayResult relayed = co_await RelayMessage(io, stream_buffer, response_parser, client, refresh);
    if (relayed.ec) co_return Outcome{status, false};
    if (!request_side.done()) {
      co_await request_side.Stop();
      co_await DropRestOfRequest(client);
      co_return Outcome{status, false};
    }
    co_return Outcome{status, keep_alive && request_side.whole()};
  }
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
  if (!tunnel)
    co_return co_await AnswerPlain(client, version, http::status::bad_gateway, kNoTunnelBody, reusable);

  bool websocket = IsWebSocketUpgrade(request);
  auto opened = co_await tunnel->RequestStream(websocket ? StreamProtocol::WebSocket : StreamProtocol::Http,
                                               kStreamOpenLimit);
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
      auto [ec, n] =
          co_await net::async_write(client, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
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
  RequestSide request_side(client, client_buffer, parser, stream, executor);
  request_side.Start();
  Outcome outcome = co_await RelayAnswer(client, stream, request_side, executor, version, head_request,
                                         websocket, wants_keep_alive, client_buffer, project->id);
  // Whatever happened, the request's relay ends before the things it uses do.
  co_await request_side.Stop();
  co_await stream->Close();
  co_return outcome;
}

}  // namespace

net::awaitable<void> ServePublicConnection(tcp::socket socket, const tcp::endpoint& peer,
                                           PublicEntryContext& context) {
  std::string peer_ip = peer.address().to_string();
  beast::tcp_stream client(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    parser.body_limit(boost::none);
    client.expires_after(kIdleLimit);
    auto [read_ec, read_n] =
        co_await http::async_read_header(client, buffer, parser, net::as_tuple(net::use_awaitable));
    if (read_ec) {
      if (read_ec == http::error::header_limit) {
        co_await AnswerPlain(client, 11, http::status::request_header_fields_too_large,
                             "request header too large\n", false);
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
  boost::system::error_code ec;
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
  client.close();
}

}  // namespace pravellix::server
