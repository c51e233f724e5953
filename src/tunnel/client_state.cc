/*
 * Turns states and state changes into the text shown in logs.
 */
#include "tunnel/client_state.h"

#include <fmt/format.h>

namespace pravellix::tunnel {

std::string ClientStateName(ClientState state) {
  switch (state) {
    case ClientState::ClientUnknown:
      return "ClientUnknown";
    case ClientState::ClientStarted:
      return "ClientStarted";
    case ClientState::ClientConnecting:
      return "ClientConnecting";
    case ClientState::ClientConnected:
      return "ClientConnected";
    case ClientState::ClientDisconnected:
      return "ClientDisconnected";
    case ClientState::ClientClosed:
      return "ClientClosed";
  }
  // Reached only by a number outside the enumeration: 9 gives "ClientState(9)".
  return fmt::format("ClientState({})", static_cast<uint32_t>(state));
}

std::string ClientStateChange::String() const {
  // For example "[t1] ClientConnecting->ClientConnected"; a change with the error "EOF" gets "
  // (EOF)" appended.
  std::string text =
      fmt::format("[{}] {}->{}", Identifier, ClientStateName(Previous), ClientStateName(Current));
  if (Error) text += fmt::format(" ({})", Error.Text());
  return text;
}

}  // namespace pravellix::tunnel
