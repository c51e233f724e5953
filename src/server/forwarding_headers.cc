/*
 * Rewrites a request's forwarding headers in place and extracts the Host label by which the public
 * entry finds the project.
 */
#include "server/forwarding_headers.h"

#include <string>

namespace pravellix::server {

void RewriteForwardingHeaders(boost::beast::http::fields& fields, const ForwardTarget& target,
                              std::string_view peer_ip) {
  fields.erase("X-Forwarded-Host");
  fields.erase("X-Forwarded-Port");
  fields.erase("X-Forwarded-Proto");
  fields.set("X-Forwarded-Host", target.host);
  fields.set("X-Forwarded-Port", std::to_string(target.port));
  fields.set("X-Forwarded-Proto", target.scheme);

  // Earlier proxies' entries are kept (several header lines fold into one list), ours goes last.
  std::string chain;
  auto range = fields.equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    // Commas are trimmed along with blanks, so a line holding nothing else adds no empty entry.
    // Lines "a," and " b" from peer c become "a, b, c".
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == ','))
      value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == ','))
      value.remove_prefix(1);
    if (value.empty()) continue;
    if (!chain.empty()) chain += ", ";
    chain.append(value);
  }
  if (!chain.empty()) chain += ", ";
  chain.append(peer_ip);
  // Replaces all earlier lines of this name; the chain holds copies, so nothing still points into
  // them.
  fields.set("X-Forwarded-For", chain);
}

std::string_view SubdomainOfHost(std::string_view host) {
  // A bracketed IPv6 literal must leave before the port is cut at the first colon.
  if (host.empty() || host.front() == '[') return {};
  host = host.substr(0, host.find(':'));
  size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view label = host.substr(0, dot);
  // An IPv4 literal has no subdomain.
  bool all_digits = label.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) return {};
  // This view points into the caller's text and is valid only as long as that is.
  return label;
}

}  // namespace pravellix::server
