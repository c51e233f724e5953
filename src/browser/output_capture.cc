#include "browser/output_capture.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

namespace pravellix::browser {
namespace {

namespace net = boost::asio;

net::awaitable<void> DrainAndDiscard(net::posix::stream_descriptor pipe) {
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(net::buffer(sink),
                                                 net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

void captureOutput(const net::any_io_executor& executor) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  int flags = ::fcntl(ends[1], F_GETFL);
  ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
  // dup2 clears close-on-exec on descriptor 1, as a standard output should be.
  if (::dup2(ends[1], 1) < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  ::close(ends[1]);
  net::posix::stream_descriptor read_end(executor, ends[0]);
  net::co_spawn(executor, DrainAndDiscard(std::move(read_end)), net::detached);
}

}  // namespace pravellix::browser
