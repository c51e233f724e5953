// Who owns the other end of a loopback connection, as the inspector asks before serving one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "inspect/peer_owner.h"
#include "support/other_user.h"

namespace pravellix::inspect {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A listener on a loopback address with a port the kernel picks. A failure lands in `ok` instead
// of throwing, and each step runs only if the one before it succeeded, so a caller must check `ok`
// before using the acceptor. `io` is declared before `acceptor` because the acceptor is built on
// it and must be destroyed first.
struct Listening {
  explicit Listening(const char* address) : acceptor(io) {
    const tcp::endpoint endpoint(net::ip::make_address(address), 0);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(8, ec);
    ok = !ec;
  }
  net::io_context io;
  tcp::acceptor acceptor;
  bool ok = false;
};

TEST(PeerSocketOwner, OwnConnectionsBelongToThisUser) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Listening listening(address);
    if (!listening.ok) continue;  // a machine without IPv6 on loopback
    tcp::socket client(listening.io);
    client.connect(listening.acceptor.local_endpoint());
    // One thread is enough here: the kernel completes a loopback connect through the listen
    // backlog, so the connection is already waiting when accept is called.
    tcp::socket accepted = listening.acceptor.accept();
    auto [owner, error] = PeerSocketOwner(accepted);
    ASSERT_FALSE(error) << error.Text();
    EXPECT_EQ(owner, ::geteuid());
  }
}

TEST(PeerSocketOwner, ASocketItsProcessHasClosedHasNoOwner) {
  // A closed socket lingers (time-wait) and is reported as user 0's: it must not pass for root's.
  Listening listening("127.0.0.1");
  ASSERT_TRUE(listening.ok);
  tcp::socket client(listening.io);
  client.connect(listening.acceptor.local_endpoint());
  tcp::socket accepted = listening.acceptor.accept();
  // Only the client's end closes. The accepted end stays open, since it is the socket the question
  // is asked about.
  client.close();
  auto [owner, error] = PeerSocketOwner(accepted);
  EXPECT_TRUE(error) << "owner " << owner;
}

TEST(PeerSocketOwner, AnotherUsersConnectionBelongsToThem) {
  if (!testing::CanActAsAnotherUser()) GTEST_SKIP() << "switching users needs root";
  Listening listening("127.0.0.1");
  ASSERT_TRUE(listening.ok);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listening.acceptor.local_endpoint().port());
  testing::OtherUserChild child([&to](int report) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      [[maybe_unused]] auto ignored = ::write(report, "x", 1);
      return;
    }
    // Written only after connect has succeeded, so a "c" means that the connection is waiting in
    // the backlog; "x" stands for a failed socket or connect.
    [[maybe_unused]] auto ignored = ::write(report, "c", 1);
    char byte;
    [[maybe_unused]] auto read = ::read(fd, &byte, 1);  // holds the socket until the test closes its end
  });
  // This has to come before accept, which blocks without a time limit: a child that could not
  // connect fails the test here instead of hanging it.
  ASSERT_EQ(child.Read(1, 30s), "c");
  tcp::socket accepted = listening.acceptor.accept();
  auto [owner, error] = PeerSocketOwner(accepted);
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(owner, testing::kOtherUser);
}

}  // namespace
}  // namespace pravellix::inspect
