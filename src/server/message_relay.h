// Moving one HTTP message from a parser over one stream to another stream, its body a fixed-size
// piece at a time. Every piece goes on as soon as it has arrived: a read waits only while nothing
// of the body is at hand, and what one read brings is written before the next read starts, so a
// streamed answer (server-sent events, a long poll's trickle) reaches the receiver as the sender
// makes it, and a slow receiver slows the sender instead of filling memory.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdint>
#include <memory>

namespace pravellix::server {

namespace net = boost::asio;

// How relaying one message ended: `ec` is empty when it arrived whole; otherwise `at_source` tells
// whether reading it failed (the sender broke off) or writing it on (the receiver is gone).
struct RelayResult {
  boost::system::error_code ec;
  bool at_source = false;
  uint64_t body_bytes = 0;  // body bytes taken from the source
};

inline constexpr size_t kRelayPiece = 64 * 1024;
// The most a chunk's size line or a chunked body's trailer section may take: the parser holds
// either whole before it can go on, so without a bound a sender that never ends one fills memory.
inline constexpr size_t kChunkFramingLimit = 32 * 1024;

// A parser for a relayed message that reads a chunked body's trailer fields and drops them. The
// relay forwards the head it read (and, for a request, rewrote) before the body; the sender's
// trailer must not add fields to it behind the body, where they would override what the head
// said (a forwarding header, the Host). No trailers are passed on: the relay ends a chunked body
// with an empty last chunk.
template <bool isRequest>
class RelayParser : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    ec = {};
    if (this->is_header_done()) return;  // a trailer field
    this->get().insert(name, name_string, value);
  }
};

// Parses the bytes `buffer` holds into the piece the parser's body points at, reading nothing.
// Stops when the buffer is used up, the piece is full, the message is done, or more bytes are
// needed to go on (a chunk header cut in two).
template <bool isRequest>
boost::system::error_code ParseBuffered(boost::beast::flat_buffer& buffer,
                                        boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser) {
  namespace http = boost::beast::http;
  while (buffer.size() > 0 && !parser.is_done()) {
    boost::system::error_code ec;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) return {};
    if (ec) return ec;
    if (used == 0) return {};
  }
  return {};
}

// Reads once from `source` into `buffer` and parses what came. The end of the source ends a
// message that runs until it (and is an error for any other). Called when what `buffer` holds is
// no use to the parser without more (a chunk's size line or a trailer section cut short): more
// than kChunkFramingLimit of that is refused.
template <class Source, bool isRequest>
net::awaitable<boost::system::error_code> ReadAndParse(
    Source& source, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser, size_t read_size) {
  if (buffer.size() > kChunkFramingLimit) co_return boost::beast::http::error::bad_chunk;
  auto [ec, n] = co_await source.async_read_some(buffer.prepare(read_size), net::as_tuple(net::use_awaitable));
  buffer.commit(n);
  if (n > 0) {
    if (auto parse_ec = ParseBuffered(buffer, parser)) co_return parse_ec;
  }
  if (ec == net::error::eof) {
    if (parser.is_done()) co_return boost::system::error_code();
    parser.put_eof(ec);
  }
  co_return ec;
}

// Moves the message whose head `parser` has read from `source` to `dest`. The head goes with the
// first piece of the body when that is already at hand, else on its own at once. `refresh` renews
// the time limits before each step. `source_buffer` keeps what was read past the message's end.
template <bool isRequest, class Source, class Dest, class Refresh>
net::awaitable<RelayResult> RelayMessage(Source& source, boost::beast::flat_buffer& source_buffer,
                                         boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser,
                                         Dest& dest, Refresh refresh) {
  namespace http = boost::beast::http;
  constexpr auto use = net::as_tuple(net::use_awaitable);
  http::serializer<isRequest, http::buffer_body> serializer(parser.get());
  auto& body = parser.get().body();
  std::unique_ptr<char[]> piece;  // only a message with a body needs one
  size_t piece_size = 0;
  bool head_sent = false;
  RelayResult result;
  for (;;) {
    refresh();
    size_t got = 0;
    boost::system::error_code read_ec;
    if (!parser.is_done()) {
      if (!piece) {
        // A body of known length needs no larger a piece than itself. A small answer then takes
        // no 64 KiB block: freed and taken again for every request, those made the heap shrink
        // and grow, a system call and a page fault per page each time.
        const boost::optional<uint64_t> length = parser.content_length();
        piece_size = length && *length > 0 && *length < kRelayPiece ? static_cast<size_t>(*length) : kRelayPiece;
        piece = std::make_unique_for_overwrite<char[]>(piece_size);
      }
      body.data = piece.get();
      body.size = piece_size;
      read_ec = ParseBuffered(source_buffer, parser);
      while (!read_ec && body.size == piece_size && !parser.is_done()) {
        // Nothing to pass on yet: the head does not wait for the body.
        if (!head_sent) {
          auto [ec, n] = co_await http::async_write_header(dest, serializer, use);
          if (ec) {
            result.ec = ec;
            co_return result;
          }
          head_sent = true;
        }
        read_ec = co_await ReadAndParse(source, source_buffer, parser, piece_size);
      }
      got = piece_size - body.size;
      // An empty piece is no piece: with chunked framing it would read as the last chunk.
      body.data = got > 0 ? piece.get() : nullptr;
      body.size = got;
      body.more = !parser.is_done();
      result.body_bytes += got;
      if (read_ec) {
        // A message that broke off: what did arrive still goes on, then the failure ends it.
        if (got > 0) {
          body.more = true;
          co_await http::async_write(dest, serializer, use);
        }
        result.ec = read_ec;
        result.at_source = true;
        co_return result;
      }
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(dest, serializer, use);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      result.ec = ec;
      co_return result;
    }
    if (parser.is_done() && serializer.is_done()) co_return result;
  }
}

}  // namespace pravellix::server
