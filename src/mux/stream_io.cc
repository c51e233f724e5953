/*
 * Each Asio call becomes one coroutine: StartRead or StartWrite spawns it on the executor, it
 * awaits the stream, and the completion lambda passes the translated result to the handler. The
 * coroutines hold the stream by shared pointer, so an operation under way doesn't depend on the
 * MuxStreamIo object.
 */
#include "mux/stream_io.h"

#include "mux/errors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <tuple>

namespace pravellix::mux {

boost::system::error_code MuxErrorCode(const Error& error) {
  if (!error) return {};
  if (IsEof(error)) return net::error::eof;
  if (error.Is(MuxErrc::kTimeout) || error.Is(MuxErrc::kWriteTimeout)) return net::error::timed_out;
  return net::error::connection_reset;
}

namespace {

using Result = std::pair<boost::system::error_code, std::size_t>;

net::awaitable<Result> ReadOnce(std::shared_ptr<MuxStream> stream, net::mutable_buffer buffer) {
  // An empty buffer completes at once with success, without waiting for data or reporting a stream
  // that has ended.
  if (buffer.size() == 0) co_return Result{{}, 0};
  auto [n, err] = co_await stream->Read(buffer);
  // Bytes that arrived with the end of the stream are reported first; the end comes next time.
  if (n > 0) co_return Result{{}, n};
  co_return Result{MuxErrorCode(err), n};
}

// `keep_alive` is never read: as a by-value parameter it lives in the coroutine frame, so a
// gathered copy that `bytes` points into lasts until Write finishes. It is null for a single
// caller buffer.
net::awaitable<Result> WriteOnce(std::shared_ptr<MuxStream> stream, net::const_buffer bytes,
                                 std::shared_ptr<std::string> keep_alive) {
  if (bytes.size() == 0) co_return Result{{}, 0};
  auto [n, err] = co_await stream->Write(bytes);
  // Unlike a read, a write reports its error together with the count: 10 bytes and then a timeout
  // give timed_out with 10.
  co_return Result{MuxErrorCode(err), n};
}

}  // namespace

void MuxStreamIo::StartRead(net::mutable_buffer buffer, Handler handler) {
  net::co_spawn(executor_, ReadOnce(stream_, buffer),
                [handler = std::move(handler)](std::exception_ptr failure, Result result) mutable {
                  if (failure) result = {net::error::connection_reset, 0};
                  std::move(handler)(result.first, result.second);
                });
}

void MuxStreamIo::StartWrite(WriteBytes bytes, Handler handler) {
  net::co_spawn(executor_, WriteOnce(stream_, bytes.view, bytes.owned),
                [handler = std::move(handler)](std::exception_ptr failure, Result result) mutable {
                  if (failure) result = {net::error::connection_reset, 0};
                  std::move(handler)(result.first, result.second);
                });
}

}  // namespace pravellix::mux
