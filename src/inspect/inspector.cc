/*
 * Turns the environment into inspector settings and brings an inspector up from them. Reading the
 * settings ends in one of three ways: none when the address is unset or empty, an error at the
 * first invalid value, or a full set. Starting creates the tunnel list first and hands it to the
 * server, so the server and the returned Inspector share one list, and tunnels added later reach
 * both.
 */
#include "inspect/inspector.h"

#include <charconv>
#include <fmt/format.h>

#include "common/environment.h"
#include "common/go_quote.h"
#include "common/host_port.h"
#include "common/std_log.h"
#include "inspect/inspect_address.h"

namespace pravellix::inspect {

namespace {

// A positive whole number from the environment, or `fallback` when the variable is unset.
std::pair<size_t, Error> SizeSetting(const char* name, size_t fallback, size_t most) {
  const std::optional<std::string> value = environment::Value(name);
  if (!value || value->empty()) return {fallback, Error{}};
  std::string_view text(*value);
  size_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be digits: "12k" stops at the k and is refused, as are a sign, a leading
  // space and a number too big for size_t, which sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > most) {
    return {0, Error(fmt::format("{}={}: want a whole number from 1 to {}", name, GoQuote(text), most))};
  }
  return {number, Error{}};
}

}  // namespace

std::pair<std::optional<InspectorSettings>, Error> InspectorSettingsFromEnvironment() {
  const std::optional<std::string> address = environment::Value(environment::kInspect);
  if (!address || address->empty()) return {std::nullopt, Error{}};
  InspectorSettings settings;
  auto [endpoint, address_error] = ParseInspectAddress(*address);
  if (address_error) return {std::nullopt, address_error};
  settings.listen = endpoint;
  // The defaults already in settings.store serve as the fallbacks for both sizes.
  auto [capacity, capacity_error] =
      SizeSetting(environment::kInspectExchanges, settings.store.capacity, 1000000);
  if (capacity_error) return {std::nullopt, capacity_error};
  auto [body, body_error] = SizeSetting(environment::kInspectBodyBytes, settings.store.body_limit, 16 << 20);
  if (body_error) return {std::nullopt, body_error};
  settings.store.capacity = capacity;
  settings.store.body_limit = body;
  return {settings, Error{}};
}

std::pair<Inspector, Error> StartInspector(boost::asio::any_io_executor executor,
                                           const InspectorSettings& settings) {
  Inspector inspector;
  inspector.tunnels = std::make_shared<InspectedTunnels>(settings.store);
  inspector.server = std::make_shared<InspectServer>(executor, inspector.tunnels, NewToken());
  // Listening comes before the endpoint is read, so the URL carries the port actually bound. On
  // failure the returned Inspector holds null pointers, and its AddTunnel must not be called.
  if (Error error = inspector.server->Listen(settings.listen)) return {Inspector{}, error};
  const auto endpoint = inspector.server->LocalEndpoint();
  // "localhost" in the address would do as well; the literal address is what was bound.
  inspector.url = fmt::format("http://{}/", EndpointText(endpoint));
  inspector.server->Start();
  StdLog(fmt::format("Inspecting tunnel traffic at {}", inspector.url));
  return {std::move(inspector), Error{}};
}

}  // namespace pravellix::inspect
