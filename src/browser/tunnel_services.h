// What the native-messaging host needs from the rest of the program to start tunnels. main wires
// the forwarding proxy and the project tunnel; tests wire fakes. Both run as tasks on the host's
// event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace pravellix::browser {

struct ProxyStart {
  std::string address;  // the listener's local address, e.g. "127.0.0.1:54321"
  Error error;
};

struct TunnelServices {
  // Starts a local forwarding proxy on a free loopback port.
  std::function<boost::asio::awaitable<ProxyStart>()> generate_proxy_server;
  // Looks up the project and starts its tunnel client in the background (daemon mode): returns
  // once the client is set up, or with the error that prevented it.
  std::function<boost::asio::awaitable<Error>(std::string api_key, int32_t project_id,
                                              std::string local_address)>
      tunnel_by_project_id;
};

}  // namespace pravellix::browser
