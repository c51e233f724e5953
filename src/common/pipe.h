// The program's one byte relay: copies from one stream to another until the source ends or a read
// or a write fails. The tunnel's forwarding, the reference service's raw relay after an upgrade and
// the forwarding proxy's raw relay all use it; each does its own closing and its own lines around
// it, since what an end means differs between them.
//
// A stream is anything with ReadSome/WriteAll below: every Asio stream (sockets, TLS streams, the
// proxy's upstream), and a multiplexer stream through the overloads in mux/stream_io.h.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pravellix {

namespace net = boost::asio;

// One read of an Asio stream: what is there, or EofError() at its end.
template <class AsioStream>
net::awaitable<std::pair<size_t, Error>> ReadSome(AsioStream& stream, net::mutable_buffer buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer, net::as_tuple(net::use_awaitable));
  if (ec == net::error::eof) co_return std::pair{n, EofError()};
  co_return std::pair{n, ec ? Error::From(ec) : Error()};
}

// All of `bytes` to an Asio stream.
template <class AsioStream>
net::awaitable<std::pair<size_t, Error>> WriteAll(AsioStream& stream, net::const_buffer bytes) {
  auto [ec, n] = co_await net::async_write(stream, bytes, net::as_tuple(net::use_awaitable));
  co_return std::pair{n, ec ? Error::From(ec) : Error()};
}

// Sees every piece a pipe reads, before it is written on. It must not block, fail or keep the
// pointer; the bytes are the pipe's own buffer.
class PipeObserver {
 public:
  virtual void Observe(const char* data, size_t size) = 0;

 protected:
  ~PipeObserver() = default;
};

struct PipeOptions {
  // The copy buffer starts at this size and doubles while reads keep filling it, up to the most:
  // a stream held open costs little, a bulk transfer gets large reads.
  size_t first_buffer = 16 * 1024;
  size_t max_buffer = 256 * 1024;
  // Allocate nothing until the source has data (sources that can wait for readability: sockets).
  // A wait ended by this side closing the source is a read failure like any other.
  bool allocate_on_data = false;
  PipeObserver* observer = nullptr;  // none: the copy is all there is
};

struct PipeResult {
  uint64_t copied = 0;     // bytes written to the destination
  Error failure;           // empty when the source ended (its end is no failure)
  bool at_source = false;  // the failure was a read (true) or a write (false)
};

// Writes `ahead` (bytes already read from the source, e.g. by a parser) first, then copies.
template <class From, class To>
net::awaitable<PipeResult> Pipe(From& from, To& to, PipeOptions options = {}, net::const_buffer ahead = {}) {
  PipeResult result;
  if (ahead.size() > 0) {
    auto [written, error] = co_await WriteAll(to, ahead);
    result.copied += written;
    if (error) {
      result.failure = std::move(error);
      co_return result;
    }
  }
  if constexpr (requires {
                  from.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
                }) {
    if (options.allocate_on_data) {
      auto [ec] = co_await from.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
      if (ec) {
        result.failure = Error::From(ec);
        result.at_source = true;
        co_return result;
      }
    }
  }
  std::vector<char> buffer(options.first_buffer);
  for (;;) {
    auto [n, read_error] = co_await ReadSome(from, net::buffer(buffer));
    if (n > 0) {
      if (options.observer) options.observer->Observe(buffer.data(), n);
      auto [written, write_error] = co_await WriteAll(to, net::buffer(buffer.data(), n));
      result.copied += written;
      if (write_error) {
        result.failure = std::move(write_error);
        co_return result;
      }
    }
    if (read_error) {
      if (!IsEof(read_error)) {
        result.failure = std::move(read_error);
        result.at_source = true;
      }
      co_return result;
    }
    if (n == buffer.size() && buffer.size() < options.max_buffer) buffer.resize(buffer.size() * 2);
  }
}

}  // namespace pravellix
