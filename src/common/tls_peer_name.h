// What a server's certificate must name, set on an outgoing TLS connection before its handshake.
// The tunnel connection and the forwarding proxy's https upstreams both use it.
#pragma once

#include <openssl/ssl.h>

#include <string_view>

#include "common/error.h"

namespace pravellix {

// Makes the handshake on `handle` accept only a certificate that names `host`. An IP address (an
// IPv6 one with or without brackets) must be among the certificate's IP addresses; its zone
// ("%eth0", "%2"), which says by which interface the address is reached and which no
// certificate names, is left out of the check. Anything else is a host name: it must be among
// the certificate's DNS names (no partial wildcards), and it goes out as server name indication.
//
// Every setting is checked: when OpenSSL does not take one, the error (for example `cannot
// verify the certificate against "::1%x"`) is returned and the handshake must not start, since
// it would run without the check.
Error ExpectPeerName(SSL* handle, std::string_view host);

}  // namespace pravellix
