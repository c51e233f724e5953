// Dialling the local service: a connect that completes at once (the usual case on this machine)
// and one that never completes, which must still end at its time limit.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "tunnel/dial.h"
#include "loop_fixture.h"

namespace pravellix::tunnel {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::LoopTest;

class DialTest : public LoopTest {};

TEST_F(DialTest, ReachesAListeningServiceAndNamesIt) {
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint target = acceptor.local_endpoint();
  RunTest([&]() -> net::awaitable<void> {
    for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(5s)}) {
      tcp::socket socket(io);
      tcp::endpoint peer;
      Error error = co_await DialTcp(socket, "127.0.0.1:" + std::to_string(target.port()), timeout, nullptr, &peer);
      EXPECT_FALSE(error) << error.Text();
      EXPECT_EQ(peer, target);
      EXPECT_TRUE(socket.is_open());
      tcp::socket accepted(io);
      co_await acceptor.async_accept(accepted, testing::kAsTuple);
      EXPECT_EQ(accepted.remote_endpoint(), socket.local_endpoint());
    }
  });
}

TEST_F(DialTest, AConnectThatNeverCompletesEndsAtTheTimeLimit) {
  // A listener that never accepts, with its queue full: the kernel drops further handshakes, so a
  // connect to it stays in progress.
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(0);
  const tcp::endpoint target = acceptor.local_endpoint();
  std::vector<tcp::socket> fillers;
  fillers.emplace_back(io).connect(target);
  const std::string address = "127.0.0.1:" + std::to_string(target.port());
  RunTest([&]() -> net::awaitable<void> {
    tcp::socket socket(io);
    Error error = co_await DialTcp(socket, address, 300ms);
    EXPECT_EQ(error.Text(), "dial tcp " + address + ": i/o timeout");
    EXPECT_FALSE(socket.is_open());
  });
}

}  // namespace
}  // namespace pravellix::tunnel
