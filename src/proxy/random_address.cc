/*
 * Obtains a free port by letting the system assign one to a short-lived listener, and reports a
 * failed lookup, bind or listen as an Error beside an empty endpoint.
 */
#include "common/host_port.h"
#include "proxy/random_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace pravellix::proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::pair<tcp::endpoint, Error> GetRandomAddress() {
  // Only synchronous resolver and socket calls use this context, so it is never run.
  net::io_context scratch;
  tcp::resolver resolver(scratch);
  boost::system::error_code ec;
  auto results = resolver.resolve("localhost", "0", ec);
  if (ec) return {{}, Error("lookup localhost: " + ec.message())};
  if (results.empty()) return {{}, Error("lookup localhost: no such host")};

  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  chosen.port(0);

  tcp::acceptor probe(scratch);
  probe.open(chosen.protocol(), ec);
  if (!ec) probe.bind(chosen, ec);
  if (!ec) probe.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return {{}, Error("listen tcp " + EndpointText(chosen) + ": " + ec.message())};
  tcp::endpoint picked = probe.local_endpoint(ec);
  if (ec) return {{}, Error("listen tcp " + EndpointText(chosen) + ": " + ec.message())};
  probe.close(ec);
  return {picked, Error()};
}

}  // namespace pravellix::proxy
