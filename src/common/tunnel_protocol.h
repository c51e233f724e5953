// The words both ends of a tunnel connection speak, declared once for the client and the
// reference service: the CONNECT request and its answer, the control stream's greeting, and the
// control message that announces each stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pravellix::tunnel_protocol {

// The CONNECT request's target and the header that carries the client's identifier.
inline constexpr std::string_view kControlPath = "/_controlPath/";
inline constexpr std::string_view kIdentifierHeader = "X-DEvired-Identifier";
// The status code and reason of the server's answer that accepts the tunnel.
inline constexpr std::string_view kConnectedStatus = "200 Connected to Tunnel";

// The first bytes on the control stream: the client's greeting and the server's reply.
inline constexpr std::string_view kControlGreeting = "controlHandshake";
inline constexpr std::string_view kControlReply = "controlOk";

// The control message: one JSON object a stream, on the control stream. Its keys, in the order of
// its fields: action, protocol, local port.
inline constexpr std::string_view kControlMessageKeys[] = {"action", "transportProtocol", "localPort"};

// The action of every message the server writes; the client opens one stream for any action.
inline constexpr int32_t kActionOpenStream = 1;

// What a stream announced by a control message carries (its "transportProtocol").
inline constexpr int32_t kProtocolHTTP = 1;
inline constexpr int32_t kProtocolTCP = 2;
inline constexpr int32_t kProtocolWebSocket = 3;

// A control message in the form the server writes it: {"action":A,"transportProtocol":P,
// "localPort":L}, keys in this order, decimal numbers, no white space, no line end.
std::string EncodeControlMessage(int32_t action, int32_t protocol, int32_t local_port);

}  // namespace pravellix::tunnel_protocol
