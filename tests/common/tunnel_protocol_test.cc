// The control message's one encoder: the exact bytes the server writes, which the client's fast
// reader expects.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/tunnel_protocol.h"

namespace pravellix::tunnel_protocol {
namespace {

TEST(EncodeControlMessage, WritesKeysInOrderWithoutWhiteSpace) {
  struct Case {
    int32_t action, protocol, local_port;
    std::string bytes;
  };
  const Case cases[] = {
      {kActionOpenStream, kProtocolHTTP, 0, R"({"action":1,"transportProtocol":1,"localPort":0})"},
      {kActionOpenStream, kProtocolTCP, 22, R"({"action":1,"transportProtocol":2,"localPort":22})"},
      {kActionOpenStream, kProtocolWebSocket, 0, R"({"action":1,"transportProtocol":3,"localPort":0})"},
      {std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::max(),
       R"({"action":-2147483648,"transportProtocol":-1,"localPort":2147483647})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeControlMessage(c.action, c.protocol, c.local_port), c.bytes);
  }
}

}  // namespace
}  // namespace pravellix::tunnel_protocol
