// The 12-byte frame header of the multiplexer's wire protocol (version 0), its numbers and its
// text form for log lines. All fields are big-endian on the wire.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pravellix::mux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// The initial window of every stream in both directions; fixed by the protocol.
inline constexpr uint32_t kInitialStreamWindow = 262144;

enum class MuxFrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

// Flag bits. Bits above FlagRST are never sent and are ignored on receipt.
enum MuxFlag : uint16_t { FlagSYN = 0x1, FlagACK = 0x2, FlagFIN = 0x4, FlagRST = 0x8 };

enum class MuxGoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

struct MuxFrameHeader {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;  // raw byte: a received header may carry an unknown type
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  static MuxFrameHeader Make(MuxFrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
    return MuxFrameHeader{kProtoVersion, static_cast<uint8_t>(type), flags, stream_id, length};
  }

  HeaderBytes Encode() const;
  // Reads the fixed offsets; does not judge version or type (the receive loop does).
  static MuxFrameHeader Decode(const uint8_t* bytes);

  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d"
  std::string String() const;

  bool Has(MuxFlag flag) const { return (flags & flag) != 0; }
};

}  // namespace pravellix::mux
