/*
 * Parses "host:port" texts and http(s) targets, checking characters and port range but resolving
 * no names. ParseTargetUrl takes off the scheme, fills in a default port or passes the rest to
 * ParseHostPort, and wraps that function's error in its own. A set error comes with an empty
 * result, so callers test the error first.
 */
#include "server/host_port.h"

#include <charconv>

namespace pravellix::server {
namespace {

bool ParsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what refuses
  // "80x". It does accept a minus sign, hence the test for negative values.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) return false;
  *port = value;
  return true;
}

// Checks characters, not form: "a..b" passes. The colon is there for IPv6 literals, whose brackets
// are already gone; a zone suffix fails on its '%'.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::pair<HostPort, Error> ParseHostPort(const std::string& text) {
  HostPort result;
  std::string port_text;
  if (pravellix::SplitHostPort(text, result.host, port_text) != HostPortSplit::kOk) {
    bool bracketed = !text.empty() && text[0] == '[';
    return {{}, Error("invalid address \"" + text + "\": want " + (bracketed ? "[host]:port" : "host:port"))};
  }
  if (!ValidHost(result.host)) return {{}, Error("invalid host in address \"" + text + "\"")};
  if (!ParsePort(port_text, &result.port)) return {{}, Error("invalid port in address \"" + text + "\"")};
  return {result, Error()};
}

std::pair<UrlTarget, Error> ParseTargetUrl(const std::string& text) {
  UrlTarget target;
  size_t sep = text.find("://");
  if (sep == std::string::npos)
    return {{}, Error("invalid target \"" + text + "\": want scheme://host[:port]")};
  target.scheme = text.substr(0, sep);
  if (target.scheme != "http" && target.scheme != "https")
    return {{}, Error("invalid target \"" + text + "\": scheme must be http or https")};
  std::string rest = text.substr(sep + 3);
  // Just one trailing slash is forgiven. A path stays in the text, so "h/x" fails as a host.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // A bracketed literal has colons of its own, so only "]:" shows a port there: "[::1]" takes the
  // scheme's default, "[::1]:8080" is split. Reading rest[0] is fine because a found colon means
  // the text is not empty.
  bool has_port =
      rest.find(':') != std::string::npos && (rest[0] != '[' || rest.find("]:") != std::string::npos);
  if (!has_port) {
    if (!rest.empty() && rest[0] == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
    if (!ValidHost(rest)) return {{}, Error("invalid host in target \"" + text + "\"")};
    target.host = rest;
    target.port = target.scheme == "https" ? 443 : 80;
    return {target, Error()};
  }
  auto [hp, err] = ParseHostPort(rest);
  if (err) return {{}, Error("invalid target \"" + text + "\": " + err.Text())};
  // ParseHostPort allows 0 for listeners, where it means any free port; a target needs a real one.
  if (hp.port == 0) return {{}, Error("invalid target \"" + text + "\": port 0")};
  target.host = hp.host;
  target.port = hp.port;
  return {target, Error()};
}

}  // namespace pravellix::server
