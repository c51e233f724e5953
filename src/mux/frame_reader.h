// Buffered reading of a session's connection, frame part by frame part.
//
// Contract: one reader at a time (the session's receive loop). Small reads (frame headers, small
// payloads) go through a 4 KiB buffer so that one system call serves several frames; a payload of
// the buffer's size or more is read straight into its destination. Once the connection fails or
// ends, every later read reports the same outcome without asking the socket again. End of stream
// in the middle of a read is "unexpected EOF"; at a frame boundary it is the end-of-stream error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "mux/transport.h"

namespace pravellix::mux {

namespace net = boost::asio;

class FrameReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // `connection` outlives the reader. `initial_bytes` were read from the connection before the session
  // took it over; they come first.
  FrameReader(Transport& connection, const std::string& initial_bytes);

  // Reads exactly `n` bytes into `dst` (a frame header: `n` is less than the buffer's size).
  net::awaitable<Error> ReadExact(uint8_t* dst, size_t n);
  // Reads between 1 and `n` bytes into `dst`: what is buffered, or else what the connection has
  // (straight into `dst` when `n` is large). `partial`: bytes of the same frame part came before,
  // so an end of stream here is "unexpected EOF".
  net::awaitable<std::pair<size_t, Error>> ReadSome(uint8_t* dst, size_t n, bool partial);
  // Reads and drops `n` bytes.
  net::awaitable<Error> Discard(size_t n);

 private:
  net::awaitable<std::pair<boost::system::error_code, size_t>> ReadSocket(net::mutable_buffer into,
                                                                          size_t at_least);
  Error ReadError(const boost::system::error_code& ec, bool partial) const;
  // Fills the drained buffer with at least one byte from the connection; `partial` as for
  // ReadSome.
  net::awaitable<Error> Refill(bool partial);

  Transport& connection_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;                     // the next unread byte of buffer_
  size_t len_ = 0;                     // the end of what buffer_ holds
  boost::system::error_code read_ec_;  // sticky: the first read failure or end of stream
};

}  // namespace pravellix::mux
