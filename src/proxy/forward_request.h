// The reverse proxy for one request: send it to the target its forwarding headers name, relay the
// answer (or a 502 when the target cannot be reached), streaming both bodies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/std_log.h"
#include "proxy/client_connection.h"

namespace pravellix::proxy {

// Forwards the request whose head `parser` has read from `client` (its target already in origin
// form) and relays the answer. Log entries go to `log`. Returns true when the connection is in a
// state to read the next request; false when it must close (body not consumed, answer delimited by
// the close, protocol switched, a peer failed).
boost::asio::awaitable<bool> ForwardRequest(ClientConnection& client, RequestParser& parser,
                                            const LogSink& log);

}  // namespace pravellix::proxy
