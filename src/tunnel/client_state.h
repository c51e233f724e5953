// The tunnel client's states and the record of one change between them.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace pravellix::tunnel {

enum class ClientState : uint32_t {
  ClientUnknown = 0,       // created, never started
  ClientStarted = 1,       // the run loop has begun
  ClientConnecting = 2,    // waiting for the next attempt, or running it up to its greeting
  ClientConnected = 3,     // the greeting succeeded; control messages are being served
  ClientDisconnected = 4,  // the control loop ended; the connection is given up
  ClientClosed = 5,        // the run loop has ended
};

// "ClientUnknown" ... "ClientClosed"; any other value prints as "ClientState(N)".
std::string ClientStateName(ClientState state);

struct ClientStateChange {
  std::string Identifier;
  ClientState Previous = ClientState::ClientUnknown;
  ClientState Current = ClientState::ClientUnknown;
  pravellix::Error Error;  // empty: the change carries no error

  // "[id] Previous->Current", plus " (error text)" when there is an error.
  std::string String() const;
};

}  // namespace pravellix::tunnel
