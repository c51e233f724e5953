#include "common/tls_peer_name.h"

#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

#include "common/go_quote.h"

namespace pravellix {

namespace {

// `host` without brackets and zone when it is an IP address; nothing otherwise.
std::optional<std::string> AddressOf(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (address.is_v6()) {
    // The zone is no part of what the certificate names; OpenSSL's own parser refuses it.
    boost::asio::ip::address_v6 bare = address.to_v6();
    bare.scope_id(0);
    return bare.to_string();
  }
  return address.to_string();
}

}  // namespace

Error ExpectPeerName(SSL* handle, std::string_view host) {
  const Error refused("cannot verify the certificate against " + GoQuote(host));
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (param == nullptr || host.empty()) return refused;
  if (std::optional<std::string> address = AddressOf(host)) {
    // No server name indication: it carries names only, never address literals.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address->c_str()) != 1) return refused;
    return Error();
  }
  const std::string name(host);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Both take the name as a C string or with its length: a NUL inside it is refused, not cut at.
  if (name.find('\0') != std::string::npos) return refused;
  if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) return refused;
  if (SSL_set_tlsext_host_name(handle, name.c_str()) != 1) return refused;
  return Error();
}

}  // namespace pravellix
