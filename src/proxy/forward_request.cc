#include "proxy/forward_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>
#include <optional>

#include "common/as_tuple.h"
#include "common/pipe.h"
#include "common/terminal_text.h"
#include "proxy/body_transfer.h"
#include "proxy/director.h"
#include "proxy/gzip_decoder.h"
#include "proxy/header_rules.h"
#include "proxy/upstream_stream.h"
#include "proxy/wire_format.h"

namespace pravellix::proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace net::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

std::string ReadErrorText(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == net::error::eof || ec == http::error::partial_message) {
    return "EOF";
  }
  return ec.message();
}

bool IsGzip(const http::fields& fields) {
  auto it = fields.find(http::field::content_encoding);
  return it != fields.end() && EqualsIgnoreCase(it->value(), "gzip");
}

std::string JoinedValues(const http::fields& fields, http::field name) {
  std::string joined;
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined += ", ";
    joined.append(it->value());
  }
  return joined;
}

// The state of one forwarded request: the request body flows client -> target in Pump() while
// Relay() carries the answer target -> client; both run at once so that a target may answer
// before it has read the whole body, and a body that streams both ways never stalls.
class Exchange {
 public:
  Exchange(ClientConnection& client, RequestParser& parser, const LogSink& log)
      : client_(client),
        parser_(parser),
        log_(log),
        upstream_(client.socket.get_executor()),
        pump_finished_(client.socket.get_executor(), net::steady_timer::time_point::max()) {}

  net::awaitable<bool> Run() {
    const auto& incoming = parser_.get();
    ProxyTarget target = DirectTarget(incoming);
    http::request_header<> outgoing = incoming.base();
    outgoing.version(11);
    outgoing.set(http::field::host, target.host_header);
    upgrade_ = UpgradeProtocol(incoming);
    is_head_ = incoming.method() == http::verb::head;
    client_http11_ = incoming.version() >= 11;
    client_keep_alive_ = incoming.keep_alive();
    asks_gzip_ = !upgrade_ && !is_head_ && incoming.find(http::field::accept_encoding) == incoming.end() &&
                 incoming.find(http::field::range) == incoming.end();

    auto [head, head_error] = FormatOutgoingHead(outgoing, target, asks_gzip_);
    if (head_error) {
      StdLogTo(log_, "Got error " + head_error.Text() + "\n " +
                         FormatRequestRecord(outgoing, target, client_.remote_address) + "\n");
    }
    StdLogTo(log_, head);
    if (head_error) co_return co_await FailBeforeAnswer(head_error.Text());

    RemoveHopByHopHeaders(outgoing);
    if (upgrade_) {
      // A protocol switch only works when the target sees the request for it.
      outgoing.set(http::field::connection, "Upgrade");
      outgoing.set(http::field::upgrade, *upgrade_);
    }
    AppendForwardedFor(outgoing, client_.peer_ip);
    if (parser_.chunked()) {
      outgoing.set(http::field::transfer_encoding, "chunked");
      request_framing_ = Framing::kChunked;
    } else if (parser_.content_length().value_or(0) > 0) {
      request_framing_ = Framing::kLength;
    }
    if (asks_gzip_) outgoing.set(http::field::accept_encoding, "gzip");
    request_fields_ = FieldCount(incoming);

    auto [address, address_error] = SplitHostPort(target.host_port, target.scheme);
    if (address_error) co_return co_await FailBeforeAnswer("dial tcp: " + address_error.Text());
    if (Error err = co_await upstream_.Connect(target.scheme, address.host, address.port)) {
      co_return co_await FailBeforeAnswer(err.Text());
    }
    if (error_code ec = co_await WriteText(upstream_, RequestHeadText(outgoing))) {
      co_return co_await FailBeforeAnswer(ec.message());
    }

    auto [pumped, keep_alive] = co_await (Pump() && Relay());
    upstream_.Abort();
    co_return keep_alive&& parser_.is_done();
  }

 private:
  // Request body, client -> target. Ends early when the relay has finished the exchange.
  net::awaitable<bool> Pump() {
    // Most requests have no body: the buffer is only made for one that does.
    std::unique_ptr<char[]> piece =
        parser_.is_done() ? nullptr : std::make_unique_for_overwrite<char[]>(kBodyPiece);
    while (!parser_.is_done()) {
      auto [got, read_ec] =
          co_await ReadBodyPiece(client_.socket, client_.buffer, parser_, piece.get(), kBodyPiece);
      if (got > 0) {
        if (error_code ec = co_await WriteBodyPiece(upstream_, request_framing_, piece.get(), got)) {
          co_return Finished(false);
        }
      }
      if (read_ec) {
        // The client is gone or sent a broken body: the target must not wait for the rest.
        if (!relay_done_) upstream_.Abort();
        co_return Finished(false);
      }
    }
    if (request_framing_ == Framing::kChunked) {
      if (error_code ec = co_await WriteText(upstream_, LastChunkText(parser_.get(), request_fields_))) {
        co_return Finished(false);
      }
    }
    co_return Finished(true);
  }

  bool Finished(bool ok) {
    pump_done_ = true;
    pump_finished_.cancel();
    return ok;
  }

  // Answer, target -> client. Returns whether the client connection may carry another request.
  net::awaitable<bool> Relay() {
    bool keep_alive = co_await RelayAnswer();
    relay_done_ = true;
    if (!pump_done_) {
      // The target answered without taking the whole body (or the answer failed): stop the pump.
      error_code ignored;
      client_.socket.cancel(ignored);
      upstream_.Abort();
    }
    co_return keep_alive;
  }

  net::awaitable<bool> RelayAnswer() {
    beast::flat_buffer buffer(kReadBufferLimit);
    for (;;) {
      ResponseParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      if (is_head_) parser.skip(true);
      auto [ec, n] = co_await http::async_read_header(upstream_, buffer, parser, kAsTuple);
      if (ec) co_return co_await FailBeforeAnswer(ReadErrorText(ec));

      unsigned status = parser.get().result_int();
      if (status == 101) {
        if (!upgrade_)
          co_return co_await FailBeforeAnswer("unexpected 101 answer to a request without Upgrade");
        co_return co_await SwitchProtocols(parser.get().base(), buffer);
      }
      if (status >= 100 && status < 200) {
        // Interim answers (100 Continue, 103 Early Hints) pass on to clients that understand them.
        if (client_http11_) {
          http::response_header<> interim = parser.get().base();
          RemoveHopByHopHeaders(interim);
          if (co_await WriteText(client_.socket, ResponseHeadText(interim))) co_return false;
        }
        continue;
      }
      co_return co_await RelayFinalAnswer(parser, buffer);
    }
  }

  net::awaitable<bool> RelayFinalAnswer(ResponseParser& parser, beast::flat_buffer& buffer) {
    http::response_header<> answer = parser.get().base();
    std::string announced_trailers = JoinedValues(answer, http::field::trailer);
    bool decode = asks_gzip_ && IsGzip(answer);
    bool has_body = !parser.is_done();
    RemoveHopByHopHeaders(answer);
    answer.version(11);

    Framing framing;
    if (decode) {
      answer.erase(http::field::content_encoding);
      answer.erase(http::field::content_length);
    }
    if (!has_body) {
      framing = Framing::kNone;
    } else if (!decode && parser.content_length()) {
      framing = Framing::kLength;
    } else {
      framing = client_http11_ ? Framing::kChunked : Framing::kUntilClose;
    }
    if (framing == Framing::kChunked) {
      answer.set(http::field::transfer_encoding, "chunked");
      if (parser.chunked() && !announced_trailers.empty())
        answer.set(http::field::trailer, announced_trailers);
    }
    bool keep_alive = client_keep_alive_ && framing != Framing::kUntilClose;
    if (!keep_alive) {
      answer.set(http::field::connection, "close");
    } else if (!client_http11_) {
      answer.set(http::field::connection, "keep-alive");
    }
    if (co_await WriteText(client_.socket, ResponseHeadText(answer))) co_return false;

    size_t header_fields = FieldCount(parser.get());
    std::optional<GzipDecoder> decoder;
    if (decode) decoder.emplace();
    auto piece = parser.is_done() ? nullptr : std::make_unique_for_overwrite<char[]>(kBodyPiece);
    auto decoded = decode ? std::make_unique_for_overwrite<char[]>(kBodyPiece) : nullptr;
    while (!parser.is_done()) {
      auto [got, ec] = co_await ReadBodyPiece(upstream_, buffer, parser, piece.get(), kBodyPiece);
      if (got > 0) {
        if (!decoder) {
          if (co_await WriteBodyPiece(client_.socket, framing, piece.get(), got)) co_return false;
        } else {
          decoder->Feed(piece.get(), got);
          while (!decoder->NeedsInput()) {
            auto [produced, err] = decoder->Decode(decoded.get(), kBodyPiece);
            if (err) co_return false;
            if (co_await WriteBodyPiece(client_.socket, framing, decoded.get(), produced)) co_return false;
          }
        }
      }
      if (ec == net::ssl::error::stream_truncated && parser.need_eof()) break;  // close-delimited end
      // A failure after the head went out cannot become a 502: the connection closes, so the
      // client sees an incomplete answer instead of a complete-looking one.
      if (ec) co_return false;
    }
    if (decoder && decoder->Finish()) co_return false;
    if (framing == Framing::kChunked) {
      if (co_await WriteText(client_.socket, LastChunkText(parser.get(), header_fields))) co_return false;
    }
    co_return keep_alive;
  }

  // 101: relay the switched protocol's bytes both ways until either side ends.
  net::awaitable<bool> SwitchProtocols(http::response_header<> answer, beast::flat_buffer& upstream_buffer) {
    std::string protocol(answer[http::field::upgrade]);
    RemoveHopByHopHeaders(answer);
    answer.set(http::field::connection, "Upgrade");
    answer.set(http::field::upgrade, protocol);
    if (!pump_done_) {
      // The upgrade request's own body (normally none) must be through before the bytes of the
      // new protocol may follow it.
      while (!pump_done_) co_await pump_finished_.async_wait(kAsTuple);
    }
    if (!parser_.is_done()) co_return false;
    if (co_await WriteText(client_.socket, ResponseHeadText(answer))) co_return false;
    co_await (CopyRaw(client_.socket, client_.buffer, upstream_) &&
              CopyRaw(upstream_, upstream_buffer, client_.socket));
    co_return false;
  }

  // One direction of the switched protocol; the first to end ends both.
  template <class From, class To>
  net::awaitable<void> CopyRaw(From& from, beast::flat_buffer& already_read, To& to) {
    co_await Pipe(from, to, PipeOptions{.first_buffer = kBodyPiece, .max_buffer = kBodyPiece},
                  already_read.data());
    EndBoth();
  }

  void EndBoth() {
    client_.Abort();
    upstream_.Abort();
  }

  // Logs the failure and answers 502 with an empty body, unless the client is already gone.
  net::awaitable<bool> FailBeforeAnswer(const std::string& why) {
    StdLogTo(log_, "http: proxy error: " + EscapeControlBytes(why));  // may quote a forwarding header
    bool keep_alive = client_keep_alive_ && parser_.is_done();
    std::string extra = (keep_alive && !client_http11_) ? "Connection: keep-alive\r\n" : "";
    if (co_await WriteText(client_.socket, SimpleResponse(502, extra, "", !keep_alive))) co_return false;
    co_return keep_alive;
  }

  ClientConnection& client_;
  RequestParser& parser_;
  const LogSink& log_;
  UpstreamStream upstream_;
  std::optional<std::string> upgrade_;
  bool is_head_ = false;
  bool client_http11_ = true;
  bool client_keep_alive_ = true;
  bool asks_gzip_ = false;
  Framing request_framing_ = Framing::kNone;
  size_t request_fields_ = 0;
  bool pump_done_ = false;
  bool relay_done_ = false;
  net::steady_timer pump_finished_;  // cancelled when the pump is done
};

}  // namespace

net::awaitable<bool> ForwardRequest(ClientConnection& client, RequestParser& parser, const LogSink& log) {
  Exchange exchange(client, parser, log);
  co_return co_await exchange.Run();
}

}  // namespace pravellix::proxy
