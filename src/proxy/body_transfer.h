// Moving bodies piece by piece: a parser fills a fixed caller buffer, and each piece is written
// out (framed) before the next is read, so a slow reader slows the writer instead of filling
// memory.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <string>
#include <utility>

#include "proxy/wire_format.h"

namespace pravellix::proxy {

// Reads the next piece of a message body into `piece` (at most `capacity` bytes). Returns the
// number of bytes placed there; 0 with no error is possible (a chunk header was parsed). The body
// is over when parser.is_done().
template <class Stream, bool isRequest>
boost::asio::awaitable<std::pair<size_t, boost::system::error_code>> ReadBodyPiece(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser, char* piece,
    size_t capacity) {
  auto& body = parser.get().body();
  body.data = piece;
  body.size = capacity;
  auto [ec, ignored] = co_await boost::beast::http::async_read(
      stream, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::beast::http::error::need_buffer) ec = {};
  size_t got = capacity - body.size;
  body.data = nullptr;
  body.size = 0;
  co_return std::pair{got, ec};
}

// Writes `size` bytes of body, framed for `framing`.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> WriteBodyPiece(Stream& stream, Framing framing,
                                                                 const char* data, size_t size) {
  if (size == 0 || framing == Framing::kNone) co_return boost::system::error_code();
  if (framing == Framing::kChunked) {
    std::string size_line = ChunkSizeLine(size);
    std::array<boost::asio::const_buffer, 3> pieces = {
        boost::asio::buffer(size_line), boost::asio::buffer(data, size), boost::asio::buffer("\r\n", 2)};
    auto [ec, n] =
        co_await boost::asio::async_write(stream, pieces, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(data, size),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

// Writes a whole text (a head, a last chunk, a ready-made answer).
template <class Stream>
boost::asio::awaitable<boost::system::error_code> WriteText(Stream& stream, const std::string& text) {
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(text),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace pravellix::proxy
