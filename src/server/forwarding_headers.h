// The forwarding headers of a relayed request are the service's word, never the public client's:
// whatever X-Forwarded-Host/-Port/-Proto the client sent is dropped and replaced by the project's
// target (a tunnel client without a local address sends the request there), and the client's
// address is appended to X-Forwarded-For.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <string_view>

#include "server/server_settings.h"

namespace pravellix::server {

void RewriteForwardingHeaders(boost::beast::http::fields& fields, const ForwardTarget& target,
                              std::string_view peer_ip);

// The first label of a Host header value ("demo.localhost:8000" -> "demo"); empty when the host
// has no subdomain (a single label or an IP literal).
std::string_view SubdomainOfHost(std::string_view host);

}  // namespace pravellix::server
