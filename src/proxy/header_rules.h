// Header rules of the forwarding proxy: hop-by-hop headers, the forwarded-for chain, protocol
// upgrades and the spelling of header names in log entries.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pravellix::proxy {

// Removes every header named in the "Connection" header, then "Connection", "Proxy-Connection",
// "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
// "Transfer-Encoding" and "Upgrade". These describe one connection and never travel further.
void RemoveHopByHopHeaders(boost::beast::http::fields& fields);

// The protocol named in "Upgrade" when "Connection" carries the "upgrade" token; nullopt when the
// message asks for no upgrade.
std::optional<std::string> UpgradeProtocol(const boost::beast::http::fields& fields);

// Appends `peer_ip` to the "X-Forwarded-For" chain: earlier values (one or more header lines) are
// joined with ", " into a single line that ends with the new address.
void AppendForwardedFor(boost::beast::http::fields& fields, std::string_view peer_ip);

// True for headers whose values never appear in a log: credentials and cookies.
bool IsSecretHeader(std::string_view name);
inline constexpr std::string_view kMaskedValue = "***";

// "content-type" -> "Content-Type": the canonical spelling used in log entries.
std::string CanonicalHeaderKey(std::string_view name);

// Case-insensitive comparison of ASCII header names and tokens.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace pravellix::proxy
