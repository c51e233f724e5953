#include "server/public_entry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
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

#include <optional>

#include "common/as_tuple.h"
#include "common/go_quote.h"
#include "common/pipe.h"
#include "common/std_log.h"
#include "io/deadline.h"
#include "mux/stream_io.h"
#include "server/forwarding_headers.h"
#include "server/message_relay.h"
#include "server/request_framing.h"

namespace pravellix::server {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr uint32_t kRequestHeaderLimit = 32 * 1024;
constexpr uint32_t kResponseHeaderLimit = 64 * 1024;
constexpr auto kIdleLimit = 60s;        // a body's pauses, an answer's writes
constexpr auto kStreamOpenLimit = 10s;  // the tunnel client's time to open the stream
constexpr auto kAnswerLimit = 120s;     // the local service's time to start its answer
constexpr auto kHeldStreamQuiet = 2s;   // how long a quiet public connection keeps its stream
constexpr size_t kChunk = kRelayPiece;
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

// The stream a public connection keeps to one tunnel between its requests. The requests of a
// kept-alive public connection go through one stream while they go to the same tunnel, so a
// request pays no round trip to the tunnel client for a stream of its own; the tunnel client sees
// one stream and one local connection carrying the requests one after another, as a kept-alive
// HTTP/1.1 connection would.
class HeldStream {
 public:
  explicit HeldStream(net::any_io_executor executor) : executor_(std::move(executor)) {}

  bool Holds() const { return stream_ != nullptr; }
  // Whether the stream can carry a request for `tunnel`.
  bool GoesTo(const Tunnel& tunnel) const { return stream_ && tunnel_.get() == &tunnel && !tunnel.IsClosed(); }
  // Whether the stream has carried a request before: the local service may have closed its
  // connection since, and the stream ended with it.
  bool Reused() const { return exchanges_ > 0; }
  void CountExchange() { ++exchanges_; }

  net::awaitable<Error> Open(std::shared_ptr<Tunnel> tunnel, StreamProtocol protocol) {
    auto [stream, error] = co_await tunnel->RequestStream(protocol, kStreamOpenLimit);
    if (error) co_return error;
    tunnel_ = std::move(tunnel);
    stream_ = std::move(stream);
    io_.emplace(stream_, executor_);
    buffer_.clear();
    exchanges_ = 0;
    co_return Error();
  }

  // Closes the stream, if there is one; the next request needs a fresh one.
  net::awaitable<void> Drop() {
    if (!stream_) co_return;
    std::shared_ptr<mux::MuxStream> stream = std::move(stream_);
    io_.reset();
    tunnel_.reset();
    buffer_.clear();
    co_await stream->Close();
  }

  const std::shared_ptr<mux::MuxStream>& stream() const { return stream_; }
  mux::MuxStreamIo& io() { return *io_; }
  // What was read from the stream and not yet parsed.
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  net::any_io_executor executor_;
  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<mux::MuxStream> stream_;
  std::optional<mux::MuxStreamIo> io_;
  beast::flat_buffer buffer_;
  size_t exchanges_ = 0;
};

// What relaying a request needs to know about it, taken from its head before it is rewritten.
struct RequestFacts {
  unsigned version = 11;
  bool head = false;
  bool websocket = false;
  bool wants_keep_alive = false;
  int project_id = 0;
};

// The request's side of one exchange.
struct RequestProgress {
  bool done = false;     // its relay is over (whole or not: see result)
  bool stopped = false;  // the answer's side ended it early
  RelayResult result;
};

// How the answer's side of one exchange ended.
struct AnswerEnd {
  Outcome outcome;
  bool started = false;      // a byte of an answer arrived
  bool keep_stream = false;  // the stream can carry the next request
  bool drop_rest = false;    // answered before the whole request: the rest is dropped
  boost::system::error_code failure;  // why no answer came
};

// Writes an answer's head without its body: an interim answer, or the upgrade's.
net::awaitable<boost::system::error_code> WriteHeadAlone(beast::tcp_stream& client,
                                                        const http::response_header<>& answer) {
  http::response<http::empty_body> head(answer);
  http::response_serializer<http::empty_body> head_writer(head);
  client.expires_after(kIdleLimit);
  auto [ec, n] = co_await http::async_write(client, head_writer, kAsTuple);
  co_return ec;
}

// Reads the answer from the stream and relays it to the client, while the request's side may
// still run. An answer that comes before the whole request ends the connection after it: the rest
// of the request is dropped, not pushed through the tunnel for nothing.
net::awaitable<AnswerEnd> RelayAnswer(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
                                      HeldStream& held, const RequestFacts& facts,
                                      const RequestProgress& request) {
  std::shared_ptr<mux::MuxStream> stream = held.stream();
  beast::flat_buffer& stream_buffer = held.buffer();
  auto refresh = [&client, &stream] {
    client.expires_after(kIdleLimit);
    stream->SetReadDeadline(mux::MuxStream::Clock::now() + kIdleLimit);
  };
  AnswerEnd end;
  for (;;) {
    RelayParser<false> response_parser;
    response_parser.header_limit(kResponseHeaderLimit);
    response_parser.body_limit(boost::none);
    if (facts.head) response_parser.skip(true);
    stream->SetReadDeadline(mux::MuxStream::Clock::now() + kAnswerLimit);
    auto [read_ec, read_n] =
        co_await http::async_read_header(held.io(), stream_buffer, response_parser, kAsTuple);
    if (read_ec) {
      end.failure = read_ec;
      if (response_parser.got_some() || stream_buffer.size() > 0) end.started = true;
      co_return end;
    }
    end.started = true;
    auto& response = response_parser.get();
    int status = static_cast<int>(response.result_int());

    if (status == 101 && facts.websocket) {
      // The upgrade's request must be over: what the client sent behind it is the first of the
      // raw bytes.
      if (!request.done || request.result.ec) {
        end.outcome = Outcome{0, false};
        co_return end;
      }
      const boost::system::error_code head_ec = co_await WriteHeadAlone(client, response);
      if (!head_ec) co_await RelayUpgraded(client, client_buffer, stream, stream_buffer);
      end.outcome = Outcome{status, false};
      co_return end;
    }
    if (status >= 100 && status < 200) {
      // An interim answer: passed on, then the real one follows on the same stream.
      const boost::system::error_code head_ec = co_await WriteHeadAlone(client, response);
      if (head_ec) {
        end.outcome = Outcome{status, false};
        co_return end;
      }
      continue;
    }

    // The public connection stays open when its client wants that and the answer's end is known
    // without the stream's; an answer that starts before the request has been sent whole ends it.
    // The local connection's own end (an answer with "Connection: close") ends only the stream.
    const bool local_keeps = response.keep_alive();
    const bool keep_alive = facts.wants_keep_alive && !response_parser.need_eof() && request.done;
    if (local_keeps != keep_alive) response.keep_alive(keep_alive);
    RelayResult relayed = co_await RelayMessage(held.io(), stream_buffer, response_parser, client, refresh);
    if (relayed.ec) {
      end.outcome = Outcome{status, false};
      co_return end;
    }
    if (!request.done) {
      end.drop_rest = true;
      end.outcome = Outcome{status, false};
      co_return end;
    }
    end.outcome = Outcome{status, keep_alive && !request.result.ec};
    // Bytes behind the answer belong to no request: such a stream is not used again.
    end.keep_stream = end.outcome.keep_alive && local_keeps && stream_buffer.size() == 0;
    co_return end;
  }
}

// The rest of a request (its body) on its way from the public client to the stream, relayed while
// the answer comes back: a local service may answer before it has read the whole body (a 413, say),
// and that answer must reach the client at once.
net::awaitable<void> SendRequestBody(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
                                     http::request_parser<http::buffer_body>& parser, HeldStream& held,
                                     RequestProgress& progress) {
  std::shared_ptr<mux::MuxStream> stream = held.stream();
  auto refresh = [&client, &stream] {
    client.expires_after(kIdleLimit);
    stream->SetWriteDeadline(mux::MuxStream::Clock::now() + kIdleLimit);
  };
  progress.result = co_await RelayMessage(client, client_buffer, parser, held.io(), refresh);
  progress.done = true;
  // The client went away mid-request: the stream's end tells the answer's side to give up too.
  if (progress.result.ec && progress.result.at_source && !progress.stopped) co_await stream->Close();
}

net::awaitable<AnswerEnd> AnswerThenStopRequest(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
                                                HeldStream& held, const RequestFacts& facts,
                                                RequestProgress& progress) {
  AnswerEnd end = co_await RelayAnswer(client, client_buffer, held, facts, progress);
  if (!progress.done) {
    // Nothing more goes to the stream, and a read of the client is cut short.
    progress.stopped = true;
    co_await held.stream()->Close();
    client.cancel();
  }
  co_return end;
}

// A request that is whole at hand (no body, or a body of known length that came with its head and
// fits one piece), written in one go; it can be written again when a reused stream turns out to
// have ended.
class RequestAtHand {
 public:
  // Takes the body from `client_buffer` when it is all there; false when the request is not whole.
  bool Take(beast::flat_buffer& client_buffer, http::request_parser<http::buffer_body>& parser) {
    if (parser.is_done()) return true;
    const boost::optional<uint64_t> length = parser.content_length();
    if (!length || *length > kChunk || client_buffer.size() < *length) return false;
    size_ = static_cast<size_t>(*length);
    body_ = std::make_unique_for_overwrite<char[]>(size_);
    auto& body = parser.get().body();
    body.data = body_.get();
    body.size = size_;
    ParseBuffered(client_buffer, parser);
    return parser.is_done();
  }

  net::awaitable<RelayResult> Write(HeldStream& held, http::request<http::buffer_body>& request) {
    auto& body = request.body();
    body.data = body_.get();
    body.size = size_;
    body.more = false;
    http::request_serializer<http::buffer_body> serializer(request);
    held.stream()->SetWriteDeadline(mux::MuxStream::Clock::now() + kIdleLimit);
    auto [ec, n] = co_await http::async_write(held.io(), serializer, kAsTuple);
    co_return RelayResult{ec, false, size_};
  }

 private:
  std::unique_ptr<char[]> body_;
  size_t size_ = 0;
};

// The client waits for our go-ahead before sending its body; it is given here, so the local
// service sees an ordinary request. False when the client could not be told.
net::awaitable<bool> GoAheadIfAsked(beast::tcp_stream& client, http::request_parser<http::buffer_body>& parser) {
  auto& request = parser.get();
  if (!beast::iequals(request[http::field::expect], "100-continue")) co_return true;
  request.erase(http::field::expect);
  if (parser.is_done()) co_return true;
  client.expires_after(kIdleLimit);
  auto [ec, n] = co_await net::async_write(
      client, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), kAsTuple);
  co_return !ec;
}

// One try of an exchange on the held stream: the request goes (whole at hand, or its body relayed
// while the answer comes back) and the answer is relayed.
struct Attempt {
  RequestProgress progress;
  AnswerEnd end;
};

net::awaitable<Attempt> TryExchange(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
                                    http::request_parser<http::buffer_body>& parser, HeldStream& held,
                                    const RequestFacts& facts, RequestAtHand* at_hand) {
  Attempt attempt;
  RequestProgress& progress = attempt.progress;
  if (at_hand != nullptr) {
    progress.result = co_await at_hand->Write(held, parser.get());
    progress.done = true;
    // A stream that takes no request has ended: that is no answer either.
    if (progress.result.ec)
      attempt.end.failure = progress.result.ec;
    else
      attempt.end = co_await RelayAnswer(client, client_buffer, held, facts, progress);
  } else {
    attempt.end = co_await (SendRequestBody(client, client_buffer, parser, held, progress) &&
                            AnswerThenStopRequest(client, client_buffer, held, facts, progress));
  }
  co_return attempt;
}

// Relays the request, whose stream is held and whose go-ahead is given, and its answer; once more
// on a fresh stream when a reused one ended before any of the answer came and none of the request
// is lost. The outcome tells whether the public connection can carry another request.
net::awaitable<Outcome> ExchangeWithOneRetry(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
                                             http::request_parser<http::buffer_body>& parser, HeldStream& held,
                                             const std::shared_ptr<Tunnel>& tunnel, StreamProtocol protocol,
                                             const RequestFacts& facts) {
  RequestAtHand at_hand;
  const bool whole_at_hand = at_hand.Take(client_buffer, parser);
  for (bool retried = false;; retried = true) {
    const bool reused = held.Reused();
    held.CountExchange();
    Attempt attempt = co_await TryExchange(client, client_buffer, parser, held, facts,
                                           whole_at_hand ? &at_hand : nullptr);
    const RequestProgress& progress = attempt.progress;
    const AnswerEnd& end = attempt.end;
    if (progress.result.ec && progress.result.at_source && !progress.stopped) {
      // The client broke off its request: there is nobody to answer.
      co_await held.Drop();
      co_return Outcome{0, false};
    }
    if (end.started) {
      if (end.drop_rest) {
        co_await held.Drop();
        co_await DropRestOfRequest(client);
      } else if (!end.keep_stream) {
        co_await held.Drop();
      }
      co_return end.outcome;
    }
    co_await held.Drop();
    // A reused stream that ended before any of the answer came has most likely lost a race with
    // the local service closing an idle connection: the request goes once more on a fresh stream
    // when none of it is lost.
    const bool resendable = whole_at_hand || (progress.stopped && progress.result.body_bytes == 0);
    if (reused && !retried && resendable) {
      if (Error error = co_await held.Open(tunnel, protocol)) {
        StdLog(fmt::format("public: project {}: no stream: {}", facts.project_id, error.Text()));
        co_return co_await AnswerPlain(client, facts.version, http::status::bad_gateway, kNoTunnelBody, false);
      }
      continue;
    }
    StdLog(fmt::format("public: project {}: no valid answer through the tunnel: {}", facts.project_id,
                       end.failure.message()));
    co_return co_await AnswerPlain(client, facts.version, http::status::bad_gateway, kTunnelFailedBody, false);
  }
}

// Relays one request whose header has been read, and its answer, on the held stream (or a fresh
// one): finds its project's tunnel, readies the stream, gives the go-ahead and hands over to the
// exchange. The outcome tells whether the public connection can carry another request.
net::awaitable<Outcome> RelayOne(beast::tcp_stream& client, beast::flat_buffer& client_buffer,
                                 http::request_parser<http::buffer_body>& parser, HeldStream& held,
                                 PublicEntryContext& context, const std::string& peer_ip) {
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

  RequestFacts facts{.version = version,
                     .head = request.method() == http::verb::head,
                     .websocket = IsWebSocketUpgrade(request),
                     .wants_keep_alive = request.keep_alive(),
                     .project_id = project->id};
  // A request for another tunnel takes a stream of its own (the old one is closed), and so does an
  // upgrade, announced as such: after it the stream carries raw bytes and is never used again.
  const StreamProtocol protocol = facts.websocket ? StreamProtocol::WebSocket : StreamProtocol::Http;
  if (held.Holds() && (facts.websocket || !held.GoesTo(*tunnel))) co_await held.Drop();
  if (!held.Holds()) {
    if (Error error = co_await held.Open(tunnel, protocol)) {
      StdLog(fmt::format("public: project {}: no stream: {}", project->id, error.Text()));
      co_return co_await AnswerPlain(client, version, http::status::bad_gateway, kNoTunnelBody, reusable);
    }
  }

  const bool went_ahead = co_await GoAheadIfAsked(client, parser);
  if (!went_ahead) {
    co_await held.Drop();
    co_return Outcome{0, false};
  }
  RewriteForwardingHeaders(request, project->target, peer_ip);
  co_return co_await ExchangeWithOneRetry(client, client_buffer, parser, held, tunnel, protocol, facts);
}

// Waits for the public connection's next request while it holds a stream: if none starts within
// kHeldStreamQuiet, the stream is let go. Held, it would keep the tunnel client's local connection,
// and the client's graceful stop, waiting for the public client to leave.
net::awaitable<void> LetStreamGoWhenQuiet(beast::tcp_stream& client, HeldStream& held) {
  auto next_request =
      io::BeforeDeadline(client.socket().async_wait(tcp::socket::wait_read, kAsTuple), kHeldStreamQuiet);
  const std::optional<std::tuple<boost::system::error_code>> started = co_await std::move(next_request);
  if (!started) co_await held.Drop();
}

}  // namespace

net::awaitable<void> ServePublicConnection(tcp::socket socket, const tcp::endpoint& peer,
                                           PublicEntryContext& context) {
  std::string peer_ip = peer.address().to_string();
  beast::tcp_stream client(std::move(socket));
  beast::flat_buffer buffer;
  HeldStream held(client.get_executor());
  const HeadLimits& limits = context.head_limits;
  for (;;) {
    // A request already read ahead needs no waiting for. Otherwise the connection may stay quiet
    // for limits.quiet, as a kept-alive connection between requests does, until the next head's
    // first byte comes.
    if (buffer.size() == 0) {
      const auto quiet_deadline = std::chrono::steady_clock::now() + limits.quiet;
      if (held.Holds()) co_await LetStreamGoWhenQuiet(client, held);
      client.expires_at(quiet_deadline);
      auto [first_ec, first_n] =
          co_await client.async_read_some(buffer.prepare(beast::read_size(buffer, kChunk)), kAsTuple);
      buffer.commit(first_n);
      if (first_ec) break;  // quiet too long, or gone
    }
    // From its first byte the head is whole within limits.whole or the connection ends: a client
    // that trickles its head a byte at a time holds a connection no longer than that.
    RelayParser<true> parser;
    parser.header_limit(kRequestHeaderLimit);
    parser.body_limit(boost::none);
    client.expires_after(limits.whole);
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
    // Nothing of a request whose body could be told two ways is relayed, and nothing behind it
    // on the connection is read as a request.
    // (Each co_await a statement of its own, its awaitable named where its call makes temporaries:
    // GCC 12 mishandles a co_await inside a condition and copies a co_await expression's
    // temporaries bitwise.)
    Outcome outcome;
    if (FramingIsUnambiguous(parser.get())) {
      outcome = co_await RelayOne(client, buffer, parser, held, context, peer_ip);
    } else {
      auto refusal =
          AnswerPlain(client, parser.get().version(), http::status::bad_request, "bad request\n", false);
      outcome = co_await std::move(refusal);
    }
    // The path without its query: queries often carry tokens that do not belong in a log.
    StdLog(fmt::format("public: {} {} {} from {} -> {}", GoQuote(method), GoQuote(host.substr(0, 200)),
                       GoQuote(target.substr(0, std::min<size_t>(target.find('?'), 200))), peer_ip,
                       outcome.status == 0 ? std::string("aborted") : std::to_string(outcome.status)));
    if (!outcome.keep_alive) break;
  }
  co_await held.Drop();
  boost::system::error_code ec;
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
  client.close();
}

}  // namespace pravellix::server
