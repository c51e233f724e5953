#include "browser/output_capture.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pravellix::browser {
namespace {

namespace net = boost::asio;

net::awaitable<void> DrainAndDiscard(net::posix::stream_descriptor pipe) {
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}

bool MoveTo(int from, int to) {
  while (::dup2(from, to) < 0) {
    if (errno != EINTR && errno != EBUSY) return false;
  }
  return true;
}

// Points descriptor 1 at /dev/null. The usual reason a pipe could not be had is a full descriptor
// table, in which case /dev/null cannot be opened beside descriptor 1 either: then descriptor 1
// itself is given up and opened again, which works because open takes the lowest free number and
// the host calls this before it starts any other thread. Should even that fail, descriptor 1 stays
// closed: writes to it fail, which still keeps them off the browser's pipe.
void DiscardStandardOutput() {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    const bool moved = MoveTo(null_fd, 1);
    ::close(null_fd);
    if (moved) return;
  }
  ::close(1);
  const int reopened = ::open("/dev/null", O_WRONLY);
  if (reopened == 0) {
    // Descriptor 0 was closed as well and took the file; standard output gets a copy.
    MoveTo(reopened, 1);
  } else if (reopened > 1) {
    ::close(reopened);  // descriptor 1 is taken by someone else, so it is not the browser's pipe
  }
}

}  // namespace

void captureOutput(const net::any_io_executor& executor) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    DiscardStandardOutput();
    return;
  }
  int flags = ::fcntl(ends[1], F_GETFL);
  ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
  // dup2 clears close-on-exec on descriptor 1, as a standard output should be.
  if (!MoveTo(ends[1], 1)) {
    ::close(ends[0]);
    ::close(ends[1]);
    DiscardStandardOutput();
    return;
  }
  ::close(ends[1]);
  net::posix::stream_descriptor read_end(executor, ends[0]);
  net::co_spawn(executor, DrainAndDiscard(std::move(read_end)), net::detached);
}

}  // namespace pravellix::browser
