/*
 * Prepares an accepted socket for the proxy, records its peer's address as text, and ends the
 * connection on demand, ignoring socket errors.
 */
#include "proxy/client_connection.h"

#include "proxy/random_address.h"

namespace pravellix::proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

ClientConnection::ClientConnection(tcp::socket accepted) : socket(std::move(accepted)) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Fails when the peer has already disconnected; both address strings then stay empty.
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (!ec) {
    peer_ip = peer.address().to_string();
    remote_address = EndpointText(peer);
  }
}

void ClientConnection::Abort() {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.cancel(ignored);
}

}  // namespace pravellix::proxy
