/*
 * Turns the inspector's address setting into an endpoint, or into an error that quotes the refused
 * text. The checks run in order (split, port, host, loopback) and the first to fail decides the
 * message. The endpoint is then a default one, so callers must look at the error first.
 */
#include "inspect/inspect_address.h"

#include <charconv>
#include <fmt/format.h>

#include "common/go_quote.h"
#include "common/host_port.h"

namespace pravellix::inspect {

std::pair<boost::asio::ip::tcp::endpoint, Error> ParseInspectAddress(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return std::pair{boost::asio::ip::tcp::endpoint{},
                     Error(fmt::format("{}={}: {}", kInspectVariable, GoQuote(text), why))};
  };
  std::string host, port_text;
  if (SplitHostPort(text, host, port_text) != HostPortSplit::kOk || port_text.empty()) {
    return refuse("want a loopback host:port, such as 127.0.0.1:4040");
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number: "80x" stops at the x and is refused, as is 70000; 0 passes.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return refuse("invalid port");
  }
  boost::asio::ip::address address;
  if (host == "localhost") {
    address = boost::asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code parse_ec;
    address = boost::asio::ip::make_address(host, parse_ec);
    // The host must be spelled as the library prints it: 0:0:0:0:0:0:0:1 is loopback but prints as
    // ::1, so it is refused.
    if (parse_ec || address.to_string() != host) {
      return refuse("the inspector listens on a loopback address only (127.0.0.1, ::1 or localhost)");
    }
  }
  if (!address.is_loopback()) {
    return refuse("the inspector listens on a loopback address only (127.0.0.1, ::1 or localhost)");
  }
  return {boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port)), Error{}};
}

}  // namespace pravellix::inspect
