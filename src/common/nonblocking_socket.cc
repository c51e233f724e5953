#include "common/nonblocking_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pravellix {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Asio keeps two facts about each descriptor it holds: whether it made it non-blocking already,
// and whether it may be a duplicate shared with others. A descriptor handed to `assign` counts as
// blocking and possibly shared, which costs an ioctl before its first operation and an epoll_ctl
// when it closes. The descriptors made here are neither; this tells Asio so.
struct SocketState : tcp::socket {
  static void MarkOwnNonBlocking(tcp::socket& socket) {
    auto& impl = (socket.*(&SocketState::impl_)).get_implementation();
    impl.state_ = net::detail::socket_ops::stream_oriented | net::detail::socket_ops::internal_non_blocking;
  }
};

boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// Gives `fd` (non-blocking, ours alone) to `socket`.
boost::system::error_code Adopt(tcp::socket& socket, const tcp& protocol, int fd) {
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  SocketState::MarkOwnNonBlocking(socket);
  return {};
}

}  // namespace

boost::system::error_code OpenNonBlocking(tcp::socket& socket, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return LastError();
  return Adopt(socket, protocol, fd);
}

std::optional<boost::system::error_code> StartConnect(tcp::socket& socket, const tcp::endpoint& peer) {
  if (!socket.is_open()) {
    if (auto ec = OpenNonBlocking(socket, peer.protocol())) return ec;
  }
  int rc;
  do {
    rc = ::connect(socket.native_handle(), peer.data(), static_cast<socklen_t>(peer.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return boost::system::error_code();
  if (errno != EINPROGRESS) return LastError();

  // To a service on this machine the handshake has often finished by the time connect returns:
  // asking the socket costs one call, where waiting to be told costs a change of the socket's
  // registration and a turn of the loop.
  tcp_info info{};
  socklen_t info_length = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0 &&
      info.tcpi_state == TCP_ESTABLISHED) {
    return boost::system::error_code();
  }
  return std::nullopt;
}

net::awaitable<boost::system::error_code> FinishConnect(tcp::socket& socket) {
  // Writable means the connect has an outcome; SO_ERROR tells which.
  auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, net::as_tuple(net::use_awaitable));
  if (wait_ec) co_return wait_ec;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) co_return LastError();
  co_return boost::system::error_code(error, boost::system::system_category());
}

net::awaitable<boost::system::error_code> AcceptNonBlocking(tcp::acceptor& acceptor, tcp::socket& socket,
                                                            tcp::endpoint& peer) {
  for (;;) {
    if (!acceptor.is_open()) co_return net::error::operation_aborted;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(length);
      co_return Adopt(socket, peer.protocol(), fd);
    }
    // A connection that went away before we took it is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return LastError();
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return ec;
  }
}

}  // namespace pravellix
