/*
 * Keeps one process-wide registry, guarded by a mutex, of proxy endpoints and of the local
 * endpoints of connections made to them. Prepare binds a socket, enters its local endpoint and
 * hands back a Record; IsCaller finds that endpoint until the Record is released. Proxy endpoints
 * are added but not removed.
 */
#include "common/proxy_callers.h"
#include "common/nonblocking_socket.h"

#include <mutex>
#include <set>

namespace pravellix {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<ProxyCallers::Endpoint> proxies;
  std::multiset<ProxyCallers::Endpoint> callers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

ProxyCallers::Record& ProxyCallers::Record::operator=(Record&& other) noexcept {
  if (this != &other) {
    Release();
    caller_ = other.caller_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void ProxyCallers::Record::Release() {
  if (!std::exchange(held_, false)) return;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.callers.find(caller_);
  // Erasing by iterator takes out one entry; erasing by value would also drop equal entries that
  // other Records still hold.
  if (it != r.callers.end()) r.callers.erase(it);
}

void ProxyCallers::AddProxy(const Endpoint& endpoint) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.proxies.insert(endpoint);
}

bool ProxyCallers::IsProxy(const Endpoint& endpoint) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.proxies.count(endpoint) > 0;
}

bool ProxyCallers::IsCaller(const Endpoint& peer) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.callers.count(peer) > 0;
}

std::pair<ProxyCallers::Record, boost::system::error_code> ProxyCallers::Prepare(
    boost::asio::ip::tcp::socket& socket, const Endpoint& proxy) {
  boost::system::error_code ec;
  ec = OpenNonBlocking(socket, proxy.protocol());
  // Port 0 lets the kernel choose, so the real port is known only from local_endpoint after the
  // bind.
  if (!ec) socket.bind(Endpoint(proxy.address(), 0), ec);
  Endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return {Record(), ec};
  }
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    // Entered before the caller can connect, so the proxy already finds the peer when it accepts.
    r.callers.insert(local);
  }
  return {Record(local), ec};
}

}  // namespace pravellix
