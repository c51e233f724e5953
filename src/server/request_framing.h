// Whether a public request's body can be told from its head one way only. A request whose framing
// two receivers could read differently (this entry point and the tunnel client's local service,
// or a proxy in front of either) lets its sender hide a second request in its body, or make the
// bytes behind its head count as a request of their own: such a request is refused, not relayed.
#pragma once

#include <boost/beast/http/message.hpp>

namespace pravellix::server {

// True for a head without Transfer-Encoding and Content-Length, with one Content-Length field
// holding one decimal number, or (HTTP/1.1 only) with Transfer-Encoding codings that name
// "chunked" once and last. Anything else (a final coding other than chunked, "chunked" twice,
// "5, 5", two Content-Length fields even when equal, Transfer-Encoding in HTTP/1.0) is false.
bool FramingIsUnambiguous(const boost::beast::http::request_header<>& head);

}  // namespace pravellix::server
