// The frame header's wire bytes, decoding and text form.
#include "mux/frame.h"

#include <gtest/gtest.h>

#include "mux/api.h"
#include "support_bytes.h"

namespace pravellix::mux {
namespace {

// Checks frame headers against literal wire bytes, and configurations against literal error texts,
// mostly through tables of named cases. Each WorkedFrame pairs a header with its twelve bytes, and
// both directions are compared with that fixed pair, so a mistake made alike in Encode and Decode
// cannot cancel itself out. The remaining tests cover header values outside the known set, the
// text form and the order in which VerifyConfig applies its rules.
struct WorkedFrame {
  const char* name;
  MuxFrameHeader header;
  std::string wire;
};

// The layout is version (1 byte), type (1), flags (2), stream id (4) and length (4), with the high
// byte first. In the wide case flags 0xABCD become AB CD and length 0x01020304 becomes 01 02 03
// 04, so swapped bytes would show.
TEST(MuxFrameTest, EncodesAndDecodesTheWorkedBytes) {
  const WorkedFrame cases[] = {
      {"ping request 5", MuxFrameHeader::Make(MuxFrameType::Ping, FlagSYN, 0, 5),
       HexBytes("00 02 00 01 00 00 00 00 00 00 00 05")},
      {"ping reply 5", MuxFrameHeader::Make(MuxFrameType::Ping, FlagACK, 0, 5),
       HexBytes("00 02 00 02 00 00 00 00 00 00 00 05")},
      {"open stream 1", MuxFrameHeader::Make(MuxFrameType::WindowUpdate, FlagSYN, 1, 0),
       HexBytes("00 01 00 01 00 00 00 01 00 00 00 00")},
      {"16 data bytes on 1", MuxFrameHeader::Make(MuxFrameType::Data, 0, 1, 16),
       HexBytes("00 00 00 00 00 00 00 01 00 00 00 10")},
      {"go-away normal", MuxFrameHeader::Make(MuxFrameType::GoAway, 0, 0, 0),
       HexBytes("00 03 00 00 00 00 00 00 00 00 00 00")},
      {"all fields wide", MuxFrameHeader::Make(MuxFrameType::WindowUpdate, 0xABCD, 0xFFFFFFFD, 0x01020304),
       HexBytes("00 01 AB CD FF FF FF FD 01 02 03 04")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.header.Encode();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.wire);
    // Decodes the literal bytes, not the output of Encode. Decode gets a pointer without a length,
    // so each `wire` must hold a full header.
    auto back = MuxFrameHeader::Decode(reinterpret_cast<const uint8_t*>(c.wire.data()));
    EXPECT_EQ(back.version, c.header.version);
    EXPECT_EQ(back.type, c.header.type);
    EXPECT_EQ(back.flags, c.header.flags);
    EXPECT_EQ(back.stream_id, c.header.stream_id);
    EXPECT_EQ(back.length, c.header.length);
  }
}

// Version 1 and type 4 come back as they stand, with no error from Decode. The temporary byte
// string lives until the end of the full expression, which is long enough because the header is
// returned by value.
TEST(MuxFrameTest, DecodeKeepsUnknownVersionAndTypeForTheReceiverToJudge) {
  auto h = MuxFrameHeader::Decode(
      reinterpret_cast<const uint8_t*>(HexBytes("01 04 00 10 00 00 00 00 00 00 00 00").data()));
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.type, 4);
  EXPECT_EQ(h.flags, 0x10);
}

// Fields print as unsigned decimals: flags 0xFFFF give 65535, and the largest 32-bit id prints as
// 4294967295, not as -1.
TEST(MuxFrameTest, TextForm) {
  EXPECT_EQ(MuxFrameHeader::Make(MuxFrameType::WindowUpdate, FlagFIN, 3, 0).String(),
            "Vsn:0 Type:1 Flags:4 StreamID:3 Length:0");
  EXPECT_EQ(MuxFrameHeader::Make(MuxFrameType::Data, 0, 7, 1024).String(),
            "Vsn:0 Type:0 Flags:0 StreamID:7 Length:1024");
  EXPECT_EQ(MuxFrameHeader::Make(MuxFrameType::Ping, 0xFFFF, 4294967295u, 4294967295u).String(),
            "Vsn:0 Type:2 Flags:65535 StreamID:4294967295 Length:4294967295");
}

// Only a keep-alive interval of exactly zero is refused; -1 ns passes. A window of 262143, one
// below 262144, fails, while 1 << 20 is accepted.
TEST(MuxConfigTest, VerifyConfigNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(MuxConfig&)> change;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"defaults", [](MuxConfig&) {}, ""},
      {"zero backlog", [](MuxConfig& c) { c.AcceptBacklog = 0; }, "backlog must be positive"},
      {"negative backlog", [](MuxConfig& c) { c.AcceptBacklog = -3; }, "backlog must be positive"},
      {"zero keep-alive", [](MuxConfig& c) { c.KeepAliveInterval = std::chrono::nanoseconds(0); },
       "keep-alive interval must be positive"},
      {"negative keep-alive passes", [](MuxConfig& c) { c.KeepAliveInterval = std::chrono::nanoseconds(-1); },
       ""},
      {"window too small", [](MuxConfig& c) { c.MaxStreamWindowSize = 262143; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"larger window", [](MuxConfig& c) { c.MaxStreamWindowSize = 1 << 20; }, ""},
      {"first rule wins",
       [](MuxConfig& c) {
         // Two rules are broken at once, so the expected text pins the order: the backlog is
         // judged before the window.
         c.AcceptBacklog = 0;
         c.MaxStreamWindowSize = 1;
       },
       "backlog must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new default configuration per case keeps one case's change from leaking into the next.
    MuxConfig cfg;
    c.change(cfg);
    Error err = VerifyConfig(cfg);
    // A valid configuration gives an Error that tests false, which is mapped to the empty string
    // used in the table.
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

}  // namespace
}  // namespace pravellix::mux
