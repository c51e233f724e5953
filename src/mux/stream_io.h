// A MuxStream where code written for Asio streams expects one:
//
// - ReadSome / WriteAll, the two operations the byte relay (common/pipe.h) uses, straight on the
//   stream's own coroutines;
// - MuxStreamIo, the face of an Asio stream (async_read_some / async_write_some with any completion
//   token), so that Beast can parse and serialize HTTP messages on a stream. Each operation runs
//   the stream's own coroutine on the stream's executor. The end of the stream completes a read
//   with net::error::eof; a deadline with net::error::timed_out; any other failure with
//   net::error::connection_reset.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "mux/api.h"
#include "mux/first_buffer.h"

namespace pravellix::mux {

namespace net = boost::asio;

// The error code an Asio caller sees for a multiplexer error.
boost::system::error_code MuxErrorCode(const Error& error);

// Reads what is there (waiting for something); the end of the stream is EofError().
inline net::awaitable<std::pair<size_t, Error>> ReadSome(MuxStream& stream, net::mutable_buffer buffer) {
  return stream.Read(buffer);
}
// Writes all of `bytes`.
inline net::awaitable<std::pair<size_t, Error>> WriteAll(MuxStream& stream, net::const_buffer bytes) {
  return stream.Write(bytes);
}

class MuxStreamIo {
 public:
  using executor_type = net::any_io_executor;
  using Handler = net::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  MuxStreamIo(std::shared_ptr<MuxStream> stream, executor_type executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}

  executor_type get_executor() const noexcept { return executor_; }
  MuxStream& stream() { return *stream_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    net::mutable_buffer first = FirstNonEmpty(buffers);
    return net::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, net::mutable_buffer buffer) { StartRead(buffer, Handler(std::move(handler))); },
        token, first);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return net::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& seq) {
          StartWrite(Gather(seq), Handler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  // Bytes for one write: either a view of the caller's only buffer or an owned copy of several
  // (the stream sends without copying, so the bytes must outlive the write).
  struct WriteBytes {
    net::const_buffer view;
    std::shared_ptr<std::string> owned;
  };
  static constexpr size_t kMaxGather = 64 * 1024;

  template <class Seq>
  static WriteBytes Gather(const Seq& buffers) {
    size_t count = 0;
    net::const_buffer only;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      ++count;
      only = b;
    }
    if (count <= 1) return {only, nullptr};
    auto owned = std::make_shared<std::string>();
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::const_buffer b(*it);
      size_t take = std::min(b.size(), kMaxGather - owned->size());
      owned->append(static_cast<const char*>(b.data()), take);
      if (owned->size() >= kMaxGather) break;
    }
    return {net::buffer(*owned), owned};
  }

  void StartRead(net::mutable_buffer buffer, Handler handler);
  void StartWrite(WriteBytes bytes, Handler handler);

  std::shared_ptr<MuxStream> stream_;
  executor_type executor_;
};

}  // namespace pravellix::mux
