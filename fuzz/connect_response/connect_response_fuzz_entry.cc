#include "connect_response_fuzz_entry.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <exception>
#include <string>

#include "tunnel/connect_request.h"

namespace pravellix::tunnel {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::string_view kUrl = "http://tunnel.test:80/_controlPath/";

}  // namespace

int ConnectResponseFuzzOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool close_after = data[0] & 1;
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);

  // A connected pair stands in for the TCP connection; the reader only ever reads from it.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  net::io_context ioc;
  tcp::socket client_socket(ioc), server(ioc);
  client_socket.assign(tcp::v4(), fds[0]);
  server.assign(tcp::v4(), fds[1]);
  pravellix::mux::Transport client(std::move(client_socket));

  bool read_done = false;
  ConnectResponse response;
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        response = co_await ReadConnectResponse(client, kUrl, std::chrono::seconds(30));
        read_done = true;
        // The server side may still be blocked writing what the reader left unread.
        client.Close();
      },
      rethrow);
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        co_await net::async_write(server, net::buffer(answer), net::as_tuple(net::use_awaitable));
        boost::system::error_code ignored;
        if (close_after) {
          server.close(ignored);
        } else {
          server.shutdown(tcp::socket::shutdown_send, ignored);
        }
      },
      rethrow);
  ioc.run();

  if (!read_done) std::abort();
  // An accepted answer carries what followed its head; a refusal carries a reason.
  if (response.error && !response.trailing_bytes.empty()) std::abort();
  if (response.trailing_bytes.size() > answer.size()) std::abort();
  return 0;
}

}  // namespace pravellix::tunnel
