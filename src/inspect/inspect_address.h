// The PRAVELLIX_INSPECT setting: "host:port" on a loopback address ("localhost" is 127.0.0.1),
// port 0 for a free one. Anything else is refused: the inspector shows every request that came
// through the tunnel and must never be reachable from another machine.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>
#include <utility>

#include "common/environment.h"
#include "common/error.h"

namespace pravellix::inspect {

inline constexpr const char* kInspectVariable = environment::kInspect;

std::pair<boost::asio::ip::tcp::endpoint, Error> ParseInspectAddress(std::string_view text);

}  // namespace pravellix::inspect
