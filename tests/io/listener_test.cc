// The listener every server uses, on real loopback sockets: the per-peer filter, the places that
// admitted connections hold, the bound on connections served at once, and the end of the loop.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "io/event.h"
#include "io/listener.h"
#include "sleep.h"
#include "support/run_bounded.h"

namespace pravellix::io {
namespace {

using namespace std::chrono_literals;
// Most tests here run server and client as coroutines on one event loop: the test spawns
// AcceptLoop over a loopback acceptor, then connects to it as an ordinary client. What the server
// side did comes back through counters, lists and events held by shared_ptr, because the spawned
// coroutines and policy callbacks have lifetimes of their own. Closing the acceptor is what stops
// AcceptLoop, so the tests that spawn it do that last or wait for its effect. The address-in-use
// test calls Listen directly and needs no running loop.
constexpr auto kUse = net::as_tuple(net::use_awaitable);

// Each call gets a fresh loop, so no work carries over between tests. A body still waiting after
// 10 s turns into a test failure instead of a hung run.
void RunOnLoop(const std::function<net::awaitable<void>()>& body) {
  net::io_context loop;
  EXPECT_TRUE(testing::RunBounded(loop, body, 10s)) << "the test's coroutine did not end";
}

// Connects to `at` and reads until the other end closes: what the server wrote.
net::awaitable<std::string> ConnectAndReadAll(tcp::endpoint at) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [connect_ec] = co_await socket.async_connect(at, kUse);
  EXPECT_FALSE(connect_ec) << connect_ec.message();
  std::string got;
  // With no completion condition this read goes on until an error, so an error is the normal
  // ending. Bytes that arrived before it stay in `got`, and a connection closed without a write
  // yields an empty string.
  auto [ec, n] = co_await net::async_read(socket, net::dynamic_buffer(got), kUse);
  // Ends with the other end's close (or a reset, for a refused connection).
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  co_return got;
}

// A listener on a free loopback port.
tcp::acceptor LoopbackListener(net::any_io_executor executor) {
  tcp::acceptor acceptor(executor);
  // Port 0 lets the system choose a free port, so parallel runs do not collide; callers get the
  // real one from local_endpoint().
  const boost::system::error_code ec = Listen(acceptor, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  EXPECT_FALSE(ec) << ec.message();
  return acceptor;
}

struct Refusal {
  std::string why;
  size_t held_back;
};

// The clients connect strictly one after another, so the filter's call number equals the client's
// number: 1 and 3 are admitted, 2 is refused. That gives two served connections and one logged
// refusal.
TEST(Listener, ServesWhomTheFilterAdmitsAndClosesTheOthersUnread) {
  RunOnLoop([]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    tcp::acceptor acceptor = LoopbackListener(executor);
    auto places = std::make_shared<int>(0);  // held by connections being served
    auto refusals = std::make_shared<std::vector<Refusal>>();
    auto admitted = std::make_shared<int>(0);
    AcceptPolicy policy;
    // `n` lives inside the closure, hence `mutable`; it counts filter calls across connections.
    policy.filter = [places, n = 0](const tcp::socket& socket, const tcp::endpoint& peer) mutable {
      EXPECT_EQ(socket.remote_endpoint(), peer);
      if (++n == 2) return Admission::Refuse("the second is not welcome");
      // The place is counted before the admission is returned, and the callback given to
      // PlaceReleasedBy takes it back. For one admitted client the count goes 0, 1 while served,
      // then 0 again.
      ++*places;
      return Admission::Admit(PlaceReleasedBy([places] { --*places; }));
    };
    policy.log_refusal = [refusals](const tcp::endpoint&, const std::string& why, size_t held_back) {
      refusals->push_back({why, held_back});
    };
    net::co_spawn(
        executor,
        AcceptLoop(acceptor, std::move(policy),
                   [admitted, places](tcp::socket socket, const tcp::endpoint& peer) -> net::awaitable<void> {
                     ++*admitted;
                     // The handler only reads this option, so a true value shows that it was set
                     // before the socket was handed over.
                     tcp::no_delay no_delay;
                     socket.get_option(no_delay);
                     EXPECT_TRUE(no_delay.value());
                     EXPECT_EQ(*places, 1);  // its place is held while it is served
                     // The text only has to be non-empty to tell a served client from a refused
                     // one. When the handler returns, its by-value socket is destroyed, and that
                     // close ends the client's read.
                     const std::string port = std::to_string(peer.port());
                     co_await net::async_write(socket, net::buffer(port), kUse);
                   }),
        net::detached);
    const tcp::endpoint at = acceptor.local_endpoint();
    for (int i = 1; i <= 3; ++i) {
      std::string got = co_await ConnectAndReadAll(at);
      if (i == 2) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_FALSE(got.empty());  // the peer's port, as the server saw it
      }
      co_await Sleep(10ms);  // the connection's coroutine ends and gives its place back
      EXPECT_EQ(*places, 0);
    }
    EXPECT_EQ(*admitted, 2);
    EXPECT_EQ(refusals->size(), 1u);
    // A loop, not an index, keeps an empty list from being read out of range: the size check above
    // does not stop the test, and gtest's ASSERT macros cannot be used in a coroutine because they
    // contain a plain `return`.
    for (const Refusal& refusal : *refusals) {
      EXPECT_EQ(refusal.why, "the second is not welcome");
      EXPECT_EQ(refusal.held_back, 0u);
    }
    acceptor.close();
  });
}

// A successful connect proves nothing about being served, since the system completes it for a
// connection still in the backlog. The handler's own count is therefore what is checked: 1 while
// the first is held, 2 after its release.
TEST(Listener, LeavesConnectionsBeyondTheBoundInTheBacklogUntilOneEnds) {
  RunOnLoop([]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    tcp::acceptor acceptor = LoopbackListener(executor);
    auto release = std::make_shared<Event>();
    auto served = std::make_shared<int>(0);
    AcceptPolicy policy;
    policy.most_served = 1;
    net::co_spawn(
        executor,
        AcceptLoop(acceptor, std::move(policy),
                   [release, served](tcp::socket socket, const tcp::endpoint&) -> net::awaitable<void> {
                     ++*served;
                     // The event stays set, so after the release the second handler passes this
                     // wait at once and ends too.
                     co_await release->Wait();
                   }),
        net::detached);
    tcp::socket first(executor), second(executor);
    auto [first_ec] = co_await first.async_connect(acceptor.local_endpoint(), kUse);
    auto [second_ec] =
        co_await second.async_connect(acceptor.local_endpoint(), kUse);  // the backlog takes it
    EXPECT_FALSE(first_ec);
    EXPECT_FALSE(second_ec);
    // Gives the loop time to take the second connection if the bound did not hold; checking at
    // once could pass too early.
    co_await Sleep(50ms);
    EXPECT_EQ(*served, 1);
    release->Set();  // the first ends: the second is taken
    // Polls for up to 100 × 10 ms, about one second, and stops as soon as the second handler has
    // started.
    for (int i = 0; i < 100 && *served < 2; ++i) co_await Sleep(10ms);
    EXPECT_EQ(*served, 2);
    acceptor.close();
  });
}

TEST(Listener, TheLoopEndsWhenTheListenerIsClosed) {
  RunOnLoop([]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    tcp::acceptor acceptor = LoopbackListener(executor);
    auto ended = std::make_shared<Event>();
    net::co_spawn(
        executor,
        [&acceptor, ended]() -> net::awaitable<void> {
          // The awaitable is named before it is awaited, so its arguments are not temporaries of
          // the co_await expression.
          auto accepting = AcceptLoop(
              acceptor, {}, [](tcp::socket, const tcp::endpoint&) -> net::awaitable<void> { co_return; });
          co_await std::move(accepting);
          ended->Set();
        },
        net::detached);
    // Lets the spawned loop start first, so that the close meets a running loop.
    co_await Sleep(10ms);
    acceptor.close();
    // The 5 s limit is shorter than the 10 s bound in RunOnLoop, so a loop that does not end fails
    // on this expectation first.
    const bool ended_in_time = co_await ended->Wait(WaitClock::now() + 5s);
    EXPECT_TRUE(ended_in_time);
  });
}

TEST(Listener, ListenReportsAnAddressInUse) {
  net::io_context loop;
  tcp::acceptor first(loop), second(loop);
  // Fatal on failure, because the next line needs the port that this call bound. Passing port 0
  // again would just pick another free port and cause no conflict.
  ASSERT_FALSE(Listen(first, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)));
  EXPECT_EQ(Listen(second, first.local_endpoint()), net::error::address_in_use);
}

}  // namespace
}  // namespace pravellix::io
