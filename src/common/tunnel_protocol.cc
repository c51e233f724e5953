/*
 * Formats a control message as JSON text, for example
 * {"action":1,"transportProtocol":2,"localPort":3000}; the doubled braces in the format string
 * yield literal ones.
 */
#include "common/tunnel_protocol.h"

#include <fmt/format.h>

namespace pravellix::tunnel_protocol {

std::string EncodeControlMessage(int32_t action, int32_t protocol, int32_t local_port) {
  const auto& keys = kControlMessageKeys;
  return fmt::format("{{\"{}\":{},\"{}\":{},\"{}\":{}}}", keys[0], action, keys[1], protocol, keys[2],
                     local_port);
}

}  // namespace pravellix::tunnel_protocol
