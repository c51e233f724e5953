#include "inspect/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pravellix::inspect {

namespace {

using tcp = boost::asio::ip::tcp;

constexpr uint32_t kSequence = 1;

Error Failed(std::string why) {
  return Error("the owner of the peer's socket is unknown: " + why);
}

Error FailedWith(int code, const char* what) {
  return Error(
      boost::system::error_code(code, boost::system::system_category()),
      std::string("the owner of the peer's socket is unknown: ") + what + ": " + std::strerror(code));
}

// Writes `address` into one end of a socket id, as the kernel compares it (network byte order).
void PutAddress(const boost::asio::ip::address& address, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 diag;
};

// The request for the one socket whose own end is `peer` and whose other end is `local`: the
// peer's socket, not ours, which has the same two ends the other way round.
DiagRequest RequestFor(const tcp::endpoint& local, const tcp::endpoint& peer) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump of the table
  request.header.nlmsg_seq = kSequence;
  request.diag.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
  request.diag.sdiag_protocol = IPPROTO_TCP;
  request.diag.idiag_states = ~0u;
  request.diag.id.idiag_sport = htons(peer.port());
  request.diag.id.idiag_dport = htons(local.port());
  PutAddress(peer.address(), request.diag.id.idiag_src);
  PutAddress(local.address(), request.diag.id.idiag_dst);
  request.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The owner from the kernel's answer.
std::pair<uid_t, Error> OwnerFromAnswer(const char* data, int size) {
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, size);
       header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_seq != kSequence) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {0, Failed("a short error answer")};
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // ENOENT: no such socket (it has gone).
      if (error->error == 0) return {0, Failed("the socket table answered nothing")};
      return {0, FailedWith(-error->error, "the socket table")};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {0, Failed("a short answer")};
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A socket that its process has closed (a time-wait or orphaned one) has no inode, and a
    // time-wait one reports user 0 whoever owned it: it must not pass for root's.
    if (message->idiag_inode == 0) return {0, Failed("the peer has closed its socket")};
    return {static_cast<uid_t>(message->idiag_uid), Error{}};
  }
  return {0, Failed("no answer for the socket")};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::pair<uid_t, Error> PeerSocketOwner(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return {0, Error(ec, "the owner of the peer's socket is unknown: " + ec.message())};
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {0, Error(ec, "the owner of the peer's socket is unknown: " + ec.message())};

  Descriptor netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return {0, FailedWith(errno, "opening the socket table")};
  DiagRequest request = RequestFor(local, peer);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return {0, FailedWith(errno, "asking the socket table")};
  }
  // The answer is one message: the socket's record (with a few attributes at most), or an error.
  alignas(nlmsghdr) char answer[8192];
  const ssize_t n = ::recv(netlink.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (n < 0) return {0, FailedWith(errno, "reading the socket table's answer")};
  return OwnerFromAnswer(answer, static_cast<int>(n));
}

}  // namespace pravellix::inspect
