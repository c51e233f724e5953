#include "common/host_port.h"

namespace pravellix {

HostPortSplit SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return HostPortSplit::kMissingBracket;
    host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return HostPortSplit::kMissingPort;
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return HostPortSplit::kMissingPort;
    if (text.find(':', colon + 1) != std::string_view::npos) return HostPortSplit::kTooManyColons;
    host = std::string(text.substr(0, colon));
    rest = text.substr(colon);
  }
  port = std::string(rest.substr(1));
  return HostPortSplit::kOk;
}

std::string JoinHostPort(std::string_view host, unsigned port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text.append(":").append(std::to_string(port));
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  // A relay names the same local service for every request it forwards: the text of the last
  // endpoint is kept (per thread) instead of being made again each time.
  thread_local boost::asio::ip::tcp::endpoint last;
  thread_local std::string last_text;
  if (last_text.empty() || endpoint != last) {
    last_text = JoinHostPort(endpoint.address().to_string(), endpoint.port());
    last = endpoint;
  }
  return last_text;
}

}  // namespace pravellix
