// Heads and body framing as they go on the wire. The proxy writes heads itself so that exactly
// the fields it decided on leave, and frames bodies piece by piece so that nothing waits for a
// whole body.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace pravellix::proxy {

// How a body is delimited towards a peer.
enum class Framing {
  kNone,        // no body at all
  kLength,      // "Content-Length" given in the head; bytes pass as they are
  kChunked,     // chunked transfer coding, with optional trailers
  kUntilClose,  // the body ends when the connection closes (answers to HTTP/1.0 clients)
};

// "GET /path HTTP/1.1\r\n" + fields + "\r\n". Requests always leave as HTTP/1.1.
std::string RequestHeadText(const boost::beast::http::request_header<>& head);

// "HTTP/1.1 200 OK\r\n" + fields + "\r\n".
std::string ResponseHeadText(const boost::beast::http::response_header<>& head);

// The size line that opens a chunk of `size` bytes ("1a2b\r\n").
std::string ChunkSizeLine(size_t size);

// The closing "0\r\n", then the trailer fields (the fields of `message` from index
// `first_trailer` on), then "\r\n".
std::string LastChunkText(const boost::beast::http::fields& message, size_t first_trailer);

// Number of header lines; fields parsed after this many lines are trailers.
size_t FieldCount(const boost::beast::http::fields& fields);

// The whole answer for a proxy failure or a refused request: status line, the given extra lines
// (each ending in CR LF), "Content-Length" and the body.
std::string SimpleResponse(unsigned status, std::string_view extra_lines, std::string_view body, bool close);

}  // namespace pravellix::proxy
