/*
 * Serves reads from the buffered bytes between pos_ and len_, and turns to the connection once
 * those are used up. Socket reads go through ReadSocket, which remembers the first failure;
 * ReadError then words an end of stream by whether part of the data had already arrived.
 */
#include "mux/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pravellix::mux {

FrameReader::FrameReader(Transport& connection, const std::string& initial_bytes)
    : connection_(connection), buffer_(std::max(kBufferSize, initial_bytes.size())) {
  // The buffer was sized to hold all the initial bytes, even more than 4096, so this copy fits.
  std::memcpy(buffer_.data(), initial_bytes.data(), initial_bytes.size());
  len_ = initial_bytes.size();
}

Error FrameReader::ReadError(const boost::system::error_code& ec, bool partial) const {
  if (ec == net::error::eof) return partial ? Error(ErrorKind::kUnexpectedEof, "unexpected EOF") : EofError();
  return Error::From(ec);
}

net::awaitable<std::pair<boost::system::error_code, size_t>> FrameReader::ReadSocket(net::mutable_buffer into,
                                                                                     size_t at_least) {
  // A connection that failed or ended once stays that way: the socket is not asked again (it
  // would not report the end a second time).
  if (read_ec_) co_return std::pair{read_ec_, size_t{0}};
  auto [ec, got] = co_await connection_.ReadAtLeast(into, at_least);
  if (ec) read_ec_ = Transport::AsEndOfStream(ec);
  co_return std::pair{read_ec_, got};
}

net::awaitable<Error> FrameReader::Refill(bool partial) {
  pos_ = len_ = 0;
  auto [ec, got] = co_await ReadSocket(net::buffer(buffer_.data(), buffer_.size()), 1);
  // Bytes that arrive together with a failure are used first; the stored read_ec_ makes the next
  // socket read report it.
  if (got == 0) co_return ReadError(ec, partial);
  len_ = got;
  co_return Error();
}

net::awaitable<Error> FrameReader::ReadExact(uint8_t* dst, size_t n) {
  size_t take = std::min(n, len_ - pos_);
  std::memcpy(dst, buffer_.data() + pos_, take);
  pos_ += take;
  dst += take;
  n -= take;
  if (n == 0) co_return Error();
  const bool partial = take > 0;
  pos_ = len_ = 0;
  // Asks for at least the missing bytes but accepts a full buffer. With 5 of 12 header bytes
  // buffered, n is now 7; if 100 arrive, 7 are copied and 93 stay for later reads.
  auto [ec, got] = co_await ReadSocket(net::buffer(buffer_.data(), buffer_.size()), n);
  if (got >= n) {
    std::memcpy(dst, buffer_.data(), n);
    pos_ = n;
    len_ = got;
    co_return Error();
  }
  co_return ReadError(ec, partial || got > 0);
}

net::awaitable<std::pair<size_t, Error>> FrameReader::ReadSome(uint8_t* dst, size_t n, bool partial) {
  // Only a drained buffer may be bypassed, or later bytes would overtake the buffered ones.
  if (pos_ == len_ && n >= kBufferSize) {
    pos_ = len_ = 0;
    auto [ec, got] = co_await ReadSocket(net::buffer(dst, n), 1);
    if (got == 0) co_return std::pair{size_t{0}, ReadError(ec, partial)};
    co_return std::pair{got, Error()};
  }
  if (pos_ == len_) {
    if (Error err = co_await Refill(partial)) co_return std::pair{size_t{0}, std::move(err)};
  }
  const size_t take = std::min(n, len_ - pos_);
  std::memcpy(dst, buffer_.data() + pos_, take);
  pos_ += take;
  co_return std::pair{take, Error()};
}

net::awaitable<Error> FrameReader::Discard(size_t n) {
  while (n > 0) {
    if (pos_ < len_) {
      size_t take = std::min(n, len_ - pos_);
      pos_ += take;
      n -= take;
      continue;
    }
    // Passes true so that an end of stream counts as unexpected even before the first byte is
    // dropped.
    if (Error err = co_await Refill(true)) co_return err;
  }
  co_return Error();
}

}  // namespace pravellix::mux
