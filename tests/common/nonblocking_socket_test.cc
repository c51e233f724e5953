// Sockets made and accepted by hand for the event loop: non-blocking and close-on-exec from the
// start, connected or refused as a plain connect would be, and usable by Asio afterwards.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fcntl.h>

#include "common/nonblocking_socket.h"
#include "support/closed_port.h"

namespace pravellix {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

void ExpectNonBlockingAndCloseOnExec(tcp::socket& socket) {
  const int fd = socket.native_handle();
  // O_NONBLOCK is a status flag of the open file and FD_CLOEXEC a flag of the descriptor, so each
  // needs its own fcntl query.
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// A whole connect: started, and waited for when it is still in progress.
net::awaitable<boost::system::error_code> Connect(tcp::socket& socket, const tcp::endpoint& peer) {
  // The condition tests whether there is an outcome, not whether it is an error: a connect that
  // succeeded at once also returns here, with an empty error code.
  if (auto outcome = StartConnect(socket, peer)) co_return *outcome;
  co_return co_await FinishConnect(socket);
}

template <class Awaitable>
void RunWithin(net::io_context& loop, Awaitable task) {
  bool finished = false;
  // The flag is set before the rethrow, so a task that throws still counts as finished; its
  // exception leaves through run_for into the test.
  net::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  // Returns as soon as the loop runs out of work, or after ten seconds with the task still
  // waiting; the flag tells whether the task completed.
  loop.run_for(10s);
  ASSERT_TRUE(finished) << "the test task did not finish in time";
}

TEST(NonBlockingSocketTest, ConnectAndAcceptCarryBytesBothWays) {
  net::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  acceptor.non_blocking(true);
  // The closure is a temporary that lives until RunWithin returns. The coroutine reads its
  // captures through it, which holds because the loop runs inside that call.
  RunWithin(loop, [&]() -> net::awaitable<void> {
    tcp::socket client(loop);
    tcp::socket served(loop);
    tcp::endpoint peer;
    // The connect can finish before anything accepts, since the kernel completes the handshake for
    // a listening socket and queues the connection. One coroutine can therefore do both steps in
    // turn.
    auto connect_ec = co_await Connect(client, acceptor.local_endpoint());
    EXPECT_FALSE(connect_ec) << connect_ec.message();
    auto accept_ec = co_await AcceptNonBlocking(acceptor, served, peer);
    EXPECT_FALSE(accept_ec) << accept_ec.message();
    EXPECT_EQ(peer, client.local_endpoint());
    ExpectNonBlockingAndCloseOnExec(client);
    ExpectNonBlockingAndCloseOnExec(served);

    co_await net::async_write(client, net::buffer("ping", 4), net::use_awaitable);
    char got[4];
    co_await net::async_read(served, net::buffer(got), net::use_awaitable);
    EXPECT_EQ(std::string(got, 4), "ping");
    co_await net::async_write(served, net::buffer("pong", 4), net::use_awaitable);
    co_await net::async_read(client, net::buffer(got), net::use_awaitable);
    EXPECT_EQ(std::string(got, 4), "pong");

    // Asio knows the descriptors as its own: closing and reusing the objects works.
    client.close();
    // The read asks for four bytes and gets none, as the client has closed. as_tuple hands back
    // the end of file as a value, where use_awaitable alone would throw.
    auto [eof_ec, n] = co_await net::async_read(served, net::buffer(got), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(eof_ec, net::error::eof);
  }());
}

TEST(NonBlockingSocketTest, ARefusedConnectReportsTheRefusal) {
  testing::ClosedPort closed;
  net::io_context loop;
  RunWithin(loop, [&]() -> net::awaitable<void> {
    tcp::socket client(loop);
    // The refusal may come at once from StartConnect or later from FinishConnect; Connect returns
    // either as the same kind of error code.
    auto ec = co_await Connect(
        client, tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(closed.Port())));
    EXPECT_EQ(ec, net::error::connection_refused) << ec.message();
  }());
}

TEST(NonBlockingSocketTest, ClosingTheAcceptorEndsAWaitingAccept) {
  net::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  acceptor.non_blocking(true);
  // No client ever connects, so the accept is still waiting when the timer fires 50 ms later on
  // the same loop and closes the acceptor under it.
  net::steady_timer later(loop, 50ms);
  later.async_wait([&](boost::system::error_code) { acceptor.close(); });
  RunWithin(loop, [&]() -> net::awaitable<void> {
    tcp::socket served(loop);
    tcp::endpoint peer;
    auto ec = co_await AcceptNonBlocking(acceptor, served, peer);
    EXPECT_EQ(ec, net::error::operation_aborted) << ec.message();
    // An aborted accept must leave the caller's socket unopened.
    EXPECT_FALSE(served.is_open());
  }());
}

}  // namespace
}  // namespace pravellix
