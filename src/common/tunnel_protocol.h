// The words both ends of a tunnel connection speak, declared once for the client and the
// reference service: the CONNECT request and its answer, the control stream's greeting, and the
// control message that announces each stream.
#pragma once

#include <cstdint>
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

// The control message's JSON keys, in the order of its fields: action, protocol, local port.
inline constexpr std::string_view kControlMessageKeys[] = {"action", "transportProtocol", "localPort"};

// What a stream announced by a control message carries.
inline constexpr int32_t kProtocolHTTP = 1;
inline constexpr int32_t kProtocolTCP = 2;
inline constexpr int32_t kProtocolWebSocket = 3;

}  // namespace pravellix::tunnel_protocol
