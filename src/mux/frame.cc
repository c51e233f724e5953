/*
 * Converts a frame header to and from its 12 wire bytes by shifting, so the result does not depend
 * on the host's byte order.
 */
#include "mux/frame.h"

#include <fmt/format.h>

namespace pravellix::mux {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t GetU32(const uint8_t* p) {
  // Widening first keeps the top byte out of signed int, where 0x80 shifted left by 24 would not
  // fit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

HeaderBytes MuxFrameHeader::Encode() const {
  HeaderBytes out;
  out[0] = version;
  out[1] = type;
  PutU16(&out[2], flags);
  PutU32(&out[4], stream_id);
  PutU32(&out[8], length);
  return out;
}

// `bytes` must point to at least 12 readable bytes; the offsets have to match those in Encode.
MuxFrameHeader MuxFrameHeader::Decode(const uint8_t* bytes) {
  return MuxFrameHeader{bytes[0], bytes[1], GetU16(bytes + 2), GetU32(bytes + 4), GetU32(bytes + 8)};
}

std::string MuxFrameHeader::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", version, type, flags, stream_id,
                     length);
}

}  // namespace pravellix::mux
