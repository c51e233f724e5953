// One accepted connection of the proxy and the limits on what its peer may send.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

namespace pravellix::proxy {

// The largest request or answer head (start line and fields) accepted from a peer. The parser
// stores each field in a container that refuses (throws on) values of 64 KiB and more; keeping
// every head, and with kReadBufferLimit every trailer, below that means a peer cannot provoke it.
inline constexpr size_t kHeaderLimit = 60 << 10;
// Bytes buffered ahead of the parser; bounds chunk-size lines and trailers as well.
inline constexpr size_t kReadBufferLimit = (64 << 10) - 1;
// Size of the fixed buffers that bodies pass through.
inline constexpr size_t kBodyPiece = 64 << 10;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

struct ClientConnection {
  explicit ClientConnection(boost::asio::ip::tcp::socket accepted);

  // Ends every pending operation and the connection; later operations fail.
  void Abort();

  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer{kReadBufferLimit};
  std::string peer_ip;         // "127.0.0.1": the value added to "X-Forwarded-For"
  std::string remote_address;  // "127.0.0.1:40312"
};

}  // namespace pravellix::proxy
