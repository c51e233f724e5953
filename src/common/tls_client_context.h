// The TLS settings of outgoing connections (the proxy's upstreams, the tunnel server): the
// system's trusted roots, or the ones that SSL_CERT_FILE / SSL_CERT_DIR name instead; the peer's
// certificate is always verified.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace pravellix {

// The trusted roots the environment names in place of the system's: SSL_CERT_FILE, a file of
// certificates, and SSL_CERT_DIR, directories separated by ":". Empty when not named (a variable
// set to nothing names nothing). Every TLS client of the program reads them here.
struct TrustedRoots {
  std::string file;
  std::string dir;
};
TrustedRoots TrustedRootsFromEnvironment();

// A shared client context for the current trust settings. Loading the roots is costly, so the
// context is built once per distinct SSL_CERT_FILE / SSL_CERT_DIR pair and then reused; callers
// keep the returned pointer for as long as their connection lives.
std::shared_ptr<boost::asio::ssl::context> ClientTlsContext();

}  // namespace pravellix
