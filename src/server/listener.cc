#include "server/listener.h"

#include <boost/asio/ip/address.hpp>

#include <memory>

#include "common/log_throttle.h"
#include "common/std_log.h"
#include "server/host_port.h"

namespace pravellix::server {

std::pair<tcp::acceptor, Error> BindListener(net::any_io_executor executor, const std::string& address) {
  tcp::acceptor acceptor(executor);
  auto [hp, err] = ParseHostPort(address);
  if (err) return {std::move(acceptor), err};
  std::string host = hp.host == "localhost" ? "127.0.0.1" : hp.host;
  boost::system::error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (ec)
    return {std::move(acceptor),
            Error("listen address \"" + address + "\": host must be an IP address or localhost")};
  ec = io::Listen(acceptor, tcp::endpoint(ip, static_cast<unsigned short>(hp.port)));
  if (ec) return {std::move(acceptor), Error("listen on " + address + ": " + ec.message())};
  return {std::move(acceptor), Error()};
}

io::AcceptPolicy GatedPolicy(std::string name, ConnectionGate gate) {
  io::AcceptPolicy policy;
  policy.filter = [gate](const tcp::socket&, const tcp::endpoint& peer) mutable {
    std::string why;
    ConnectionSlot slot = gate.Admit(peer.address(), why);
    if (!slot) return io::Admission::Refuse(std::move(why));
    return io::Admission::Admit(std::make_shared<ConnectionSlot>(std::move(slot)));
  };
  policy.log_refusal = [name](const tcp::endpoint& peer, const std::string& why, size_t held_back) {
    StdLog(name + ": refused a connection from " + peer.address().to_string() + ": " + why +
           LogThrottle::MoreSinceLastLine(held_back));
  };
  policy.log_accept_failure = [name](const boost::system::error_code& ec, size_t held_back) {
    StdLog(name + ": accept failed: " + ec.message() + LogThrottle::MoreSinceLastLine(held_back));
  };
  return policy;
}

}  // namespace pravellix::server
