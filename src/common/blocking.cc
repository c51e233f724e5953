#include "common/blocking.h"

namespace pravellix {

boost::asio::thread_pool& BlockingPool() {
  // Four threads: enough for a lookup and the two registration updates of a few tunnels at once.
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace pravellix
