/*
 * Turns a request's forwarding headers into a target and describes the outgoing request as text.
 * DirectTarget fills a ProxyTarget without validating it; CheckTarget tests its scheme and host,
 * and SplitHostPort the address to dial. Both formatters go through SortedHeaders and Shown, so
 * fields come out in a stable order with secret values masked. FormatRequestRecord makes no check
 * of its own, as it has to describe targets that CheckTarget refuses.
 */
#include "proxy/director.h"

#include <algorithm>
#include <vector>

#include "common/go_quote.h"
#include "common/host_port.h"
#include "proxy/header_rules.h"

namespace pravellix::proxy {

namespace http = boost::beast::http;

namespace {

std::string HeaderValue(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::string(it->value());
}

std::string Shown(std::string_view name, std::string_view value) {
  return IsSecretHeader(name) ? std::string(kMaskedValue) : std::string(value);
}

// Header lines in canonical spelling, sorted by name, each name's values in arrival order.
std::vector<std::pair<std::string, std::string>> SortedHeaders(const http::fields& fields) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& field : fields) {
    lines.emplace_back(CanonicalHeaderKey(field.name_string()), std::string(field.value()));
  }
  // Sorting also puts equal names side by side, which the grouping in FormatRequestRecord relies
  // on.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return lines;
}

}  // namespace

ProxyTarget DirectTarget(const http::fields& incoming) {
  ProxyTarget target;
  target.host_header = HeaderValue(incoming, "X-Forwarded-Host");
  target.scheme = HeaderValue(incoming, "X-Forwarded-Proto");
  // With host "a:8080" the port header is ignored; with host "a" and port "81" the result is
  // "a:81". A missing port header leaves "a:", which SplitHostPort completes from the scheme.
  if (target.host_header.find(':') != std::string::npos) {
    target.host_port = target.host_header;
  } else {
    target.host_port = target.host_header + ":" + HeaderValue(incoming, "X-Forwarded-Port");
  }
  return target;
}

Error CheckTarget(const ProxyTarget& target) {
  // The comparison is case-sensitive, so "HTTP" is refused, as is the empty scheme of a request
  // without the header. The scheme is tested first and decides the message when both are missing.
  if (target.scheme != "http" && target.scheme != "https") {
    return Error("unsupported protocol scheme " + GoQuote(target.scheme));
  }
  if (target.host_header.empty()) {
    return Error("http: no Host in request URL");
  }
  return Error();
}

std::pair<std::string, Error> FormatOutgoingHead(const http::request_header<>& outgoing,
                                                 const ProxyTarget& target, bool asks_gzip) {
  if (Error err = CheckTarget(target)) return {std::string(), err};
  std::string head;
  head.append(outgoing.method_string()).append(" ");
  head.append(outgoing.target()).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(target.host_header).append("\r\n");
  auto agent = outgoing.find(http::field::user_agent);
  head.append("User-Agent: ")
      .append(agent == outgoing.end() ? std::string_view(kDefaultUserAgent)
                                      : std::string_view(agent->value()))
      .append("\r\n");
  for (const auto& [name, value] : SortedHeaders(outgoing)) {
    // Both were written above, Host from the target and not from the fields, so they would appear
    // twice here.
    if (EqualsIgnoreCase(name, "Host") || EqualsIgnoreCase(name, "User-Agent")) continue;
    head.append(name).append(": ").append(Shown(name, value)).append("\r\n");
  }
  // Exchange::Run asks for gzip only when the request has no Accept-Encoding, so this does not
  // double a line from the loop.
  if (asks_gzip) head.append("Accept-Encoding: gzip\r\n");
  head.append("\r\n");
  return {head, Error()};
}

std::string FormatRequestRecord(const http::request_header<>& outgoing, const ProxyTarget& target,
                                const std::string& remote_address) {
  // Header values grouped by canonical name, like a map of lists.
  std::string header = "map[";
  auto lines = SortedHeaders(outgoing);
  // Each round takes one run of equal names and i jumps to its end: Accept a, Accept b and Via c
  // give "map[Accept:[a b] Via:[c]]".
  for (size_t i = 0; i < lines.size();) {
    if (i > 0) header += " ";
    header += lines[i].first + ":[";
    size_t j = i;
    for (; j < lines.size() && lines[j].first == lines[i].first; ++j) {
      if (j > i) header += " ";
      header += Shown(lines[j].first, lines[j].second);
    }
    header += "]";
    i = j;
  }
  header += "]";

  std::string content_length = "0";
  if (auto it = outgoing.find(http::field::content_length); it != outgoing.end()) {
    content_length = std::string(it->value());
  } else if (outgoing.find(http::field::transfer_encoding) != outgoing.end()) {
    content_length = "-1";
  }
  std::string url = target.scheme + "://" + target.host_port + std::string(outgoing.target());
  return "&{Method:" + std::string(outgoing.method_string()) + " URL:" + url +
         " Proto:HTTP/1.1 ProtoMajor:1 ProtoMinor:1 Header:" + header + " ContentLength:" + content_length +
         " Host:" + target.host_header + " RemoteAddr:" + remote_address +
         " RequestURI:" + std::string(outgoing.target()) + "}";
}

std::pair<DialAddress, Error> SplitHostPort(const std::string& host_port, const std::string& scheme) {
  auto fail = [&](const std::string& why) {
    return std::pair<DialAddress, Error>{{}, Error("address " + host_port + ": " + why)};
  };
  DialAddress address;
  std::string rest;
  // The qualifier picks the function of the outer namespace; the bare name would find this one,
  // which hides it.
  switch (pravellix::SplitHostPort(host_port, address.host, rest)) {
    case HostPortSplit::kOk:
      break;
    case HostPortSplit::kMissingBracket:
      return fail("missing ']' in address");
    case HostPortSplit::kMissingPort:
      return fail("missing port in address");
    case HostPortSplit::kTooManyColons:
      return fail("too many colons in address");
  }
  if (rest.empty()) rest = scheme == "https" ? "443" : "80";
  // The order matters: one to five digits reach stoi, which then cannot throw, and only the range
  // is left to test. "65535" passes and "65536" fails.
  if (rest.size() > 5 ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(rest) > 65535) {
    return fail("invalid port");
  }
  address.port = rest;
  return {address, Error()};
}

}  // namespace pravellix::proxy
