// Self-signed TLS certificates made at run time, for a server that has been given none and for
// tests that need real TLS. The private key never leaves memory unless the caller writes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pravellix {

struct PemCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Makes a P-256 key and a self-signed certificate valid from one hour ago for `valid_days` days.
// Each name becomes a subject alternative name: an IPv4 or IPv6 literal as an IP address entry,
// anything else as a DNS entry; the first name is also the common name. The certificate is its
// own issuer and may sign (so that a client can trust it directly as its only root).
std::pair<PemCertificate, Error> MakeSelfSignedCertificate(const std::vector<std::string>& names,
                                                           int valid_days = 365);

// The names a loopback-only server answers to: "localhost", "127.0.0.1" and "::1".
std::vector<std::string> LoopbackCertificateNames();

}  // namespace pravellix
