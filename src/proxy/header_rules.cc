/*
 * Applies the proxy's rules for HTTP header fields when a message is forwarded or logged. Letter
 * case is folded for ASCII only, so the locale has no influence. UpgradeProtocol reads the same
 * Connection and Upgrade fields that RemoveHopByHopHeaders erases, so a caller that needs the
 * protocol has to ask for it before the removal.
 */
#include "proxy/header_rules.h"

#include <array>
#include <vector>

namespace pravellix::proxy {

namespace http = boost::beast::http;

namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The result is a view into s and lives no longer than its characters.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated tokens of every line of header `name`, trimmed, empty ones skipped.
std::vector<std::string> HeaderTokens(const http::fields& fields, std::string_view name) {
  std::vector<std::string> tokens;
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest = it->value();
    // "close, ,Te" yields "close" and "Te". Without a comma, substr takes the remainder and the
    // loop ends.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = Trim(rest.substr(0, comma));
      if (!token.empty()) tokens.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void RemoveHopByHopHeaders(http::fields& fields) {
  // The names listed in Connection go first, as the second loop erases Connection itself.
  // HeaderTokens returns copies, so erasing fields does not invalidate the list.
  for (const std::string& named : HeaderTokens(fields, "Connection")) fields.erase(named);
  for (std::string_view name : kHopByHop) fields.erase(name);
}

// Needs both an "upgrade" token in Connection and a non-blank Upgrade value; either one alone
// gives nullopt. Only the first Upgrade line is read.
std::optional<std::string> UpgradeProtocol(const http::fields& fields) {
  bool asks_upgrade = false;
  for (const std::string& token : HeaderTokens(fields, "Connection")) {
    if (EqualsIgnoreCase(token, "upgrade")) asks_upgrade = true;
  }
  if (!asks_upgrade) return std::nullopt;
  auto it = fields.find("Upgrade");
  if (it == fields.end() || Trim(it->value()).empty()) return std::nullopt;
  return std::string(Trim(it->value()));
}

void AppendForwardedFor(http::fields& fields, std::string_view peer_ip) {
  std::string chain;
  auto range = fields.equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    if (!chain.empty()) chain += ", ";
    chain.append(it->value());
  }
  if (!chain.empty()) chain += ", ";
  chain.append(peer_ip);
  // set replaces all earlier lines, so lines "a" and "b" with peer "c" leave the single line "a,
  // b, c".
  fields.set("X-Forwarded-For", chain);
}

bool IsSecretHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "Proxy-Authorization") ||
         EqualsIgnoreCase(name, "Cookie");
}

std::string CanonicalHeaderKey(std::string_view name) {
  // Names with characters outside the token set keep their spelling, as they cannot be canonical.
  for (char c : name) {
    bool token_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token_char) return std::string(name);
  }
  std::string key(name);
  bool upper_next = true;
  for (char& c : key) {
    // "x-forwarded-FOR" becomes "X-Forwarded-For"; digits and punctuation pass through unchanged.
    c = upper_next ? Upper(c) : Lower(c);
    upper_next = (c == '-');
  }
  return key;
}

}  // namespace pravellix::proxy
