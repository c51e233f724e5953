// What an outgoing TLS connection is told to expect of the server's certificate, for each form of
// host a user or a forwarding header may give.
#include "common/tls_peer_name.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <string>

namespace pravellix {
namespace {

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct ContextDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

struct Expected {
  std::string ip;         // the address the certificate must name; empty: none
  std::string host;       // the name it must name; empty: none
  std::string sni;        // the server name sent; empty: none
  std::string error;      // empty: accepted
};

TEST(ExpectPeerName, EachFormOfHostSetsItsCheckOrIsRefused) {
  struct Case {
    std::string host;
    Expected expected;
  };
  const std::string long_name(300, 'a');
  const std::vector<Case> cases = {
      {"tunnel.example", {"", "tunnel.example", "tunnel.example", ""}},
      {"127.0.0.1", {"127.0.0.1", "", "", ""}},
      {"::1", {"0:0:0:0:0:0:0:1", "", "", ""}},
      {"[::1]", {"0:0:0:0:0:0:0:1", "", "", ""}},
      // A zone names the interface, not the server: the check holds for the address itself.
      {"::1%1", {"0:0:0:0:0:0:0:1", "", "", ""}},
      {"::1%lo", {"0:0:0:0:0:0:0:1", "", "", ""}},
      {"[::1%1]", {"0:0:0:0:0:0:0:1", "", "", ""}},
      {"fe80::1%1", {"FE80:0:0:0:0:0:0:1", "", "", ""}},
      // What OpenSSL refuses ends the way to the handshake.
      {std::string("tunnel.example\0.evil", 20), {"", "", "", "cannot verify the certificate against \"tunnel.example\\x00.evil\""}},
      {long_name, {"", "", "", "cannot verify the certificate against \"" + long_name + "\""}},
      {"", {"", "", "", "cannot verify the certificate against \"\""}},
  };
  std::unique_ptr<SSL_CTX, ContextDeleter> context(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(context);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::unique_ptr<SSL, SslDeleter> handle(SSL_new(context.get()));
    ASSERT_TRUE(handle);
    Error error = ExpectPeerName(handle.get(), c.host);
    EXPECT_EQ(error.Text(), c.expected.error);
    if (error) continue;
    X509_VERIFY_PARAM* param = SSL_get0_param(handle.get());
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_EQ(ip != nullptr ? std::string(ip) : std::string(), c.expected.ip);
    OPENSSL_free(ip);
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    EXPECT_EQ(host != nullptr ? std::string(host) : std::string(), c.expected.host);
    const char* sni = SSL_get_servername(handle.get(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sni != nullptr ? std::string(sni) : std::string(), c.expected.sni);
  }
}

}  // namespace
}  // namespace pravellix
