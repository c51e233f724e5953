/*
 * Sets up an acceptor in the order sockets need: open for the address's family, options, bind,
 * listen, and only then ask for the port.
 */
#include "support/loopback_listener.h"

namespace pravellix::testing {

std::uint16_t ListenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor, const char* ip) {
  using tcp = boost::asio::ip::tcp;
  tcp::endpoint endpoint(boost::asio::ip::make_address(ip), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace pravellix::testing
