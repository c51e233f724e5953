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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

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

// The first read's size when the copy buffer is allocated on data.
inline constexpr size_t kPipeFirstRead = 2048;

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
  // Allocate nothing until the source has more than kPipeFirstRead bytes to give: the first read
  // uses a small buffer inside the copying task. A wait ended by this side closing the source is a
  // read failure like any other.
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
  // With allocate_on_data the first read lands in a small buffer of the task's own: a stream held
  // open waits without a copy buffer, and a short message (most answers fit) needs none at all.
  // The read itself waits for the data, so no separate readiness wait is made.
  std::array<char, kPipeFirstRead> first;
  std::unique_ptr<char[]> buffer;  // not cleared first: every byte copied is read into it
  size_t buffer_size = 0;
  auto allocate = [&](size_t size) {
    buffer = std::make_unique_for_overwrite<char[]>(size);
    buffer_size = size;
  };
  if (!options.allocate_on_data) allocate(options.first_buffer);
  net::mutable_buffer into =
      options.allocate_on_data ? net::buffer(first) : net::buffer(buffer.get(), buffer_size);
  for (;;) {
    auto [n, read_error] = co_await ReadSome(from, into);
    if (n > 0) {
      if (options.observer) options.observer->Observe(static_cast<const char*>(into.data()), n);
      auto [written, write_error] = co_await WriteAll(to, net::buffer(into.data(), n));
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
    if (!buffer) {
      allocate(options.first_buffer);
    } else if (n == buffer_size && buffer_size < options.max_buffer) {
      allocate(buffer_size * 2);  // the bytes in it are written on already
    }
    into = net::buffer(buffer.get(), buffer_size);
  }
}

}  // namespace pravellix
