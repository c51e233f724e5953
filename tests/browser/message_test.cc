// Encoding and lenient decoding of the messages and the tunnel payload.
#include <gtest/gtest.h>

#include "browser/message.h"

namespace pravellix::browser {
namespace {

// The text travels in the first field with the other two left empty, so each case also pins the
// field order and that empty fields are still written out.
TEST(DataToBytes, EscapesEachCharacterClass) {
  struct Case {
    std::string text, json;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Each byte outside valid UTF-8: a lone continuation, a truncated sequence, an overlong
      // form and an encoded surrogate.
      {"a\x80"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(dataToBytes(Message{c.text, "", ""}), R"({"Text":)" + c.json + R"(,"Action":"","Payload":""})");
  }
  EXPECT_EQ(dataToBytes(Message{"t", "a", "p"}), R"({"Text":"t","Action":"a","Payload":"p"})");
}

// Whatever a message holds, its encoding decodes back to it (invalid UTF-8 aside).
TEST(DataToBytes, RoundTripsThroughTheDecoder) {
  // The length 9 counts x, NUL, y, the quote, <, the three bytes of U+2028 and the backslash.
  const Message m{std::string("x\0y\"<\xe2\x80\xa8\\", 9), "tunnel", R"({"ApiKey":"k"})"};
  Message back;
  DecodeMessage(dataToBytes(m), back);
  EXPECT_EQ(back, m);
}

// A value of the wrong type or range costs only its own field, while a syntax error anywhere
// leaves all three fields as they were. For example, 2147483648 is one above the int32_t maximum,
// so ProjectId stays 0, yet the ApiKey after it is still taken.
TEST(DecodeTunnelAction, TakesWhatFitsAndLeavesTheRest) {
  struct Case {
    std::string json;
    TunnelAction expected;
  };
  // Keys match without regard to case beyond ASCII too: the Kelvin sign (e2 84 aa) stands for k
  // and the long s (c5 bf) for s.
  const std::vector<Case> cases = {
      {R"({"ApiKey":"k","Address":"127.0.0.1:80","ProjectId":42})", {"k", "127.0.0.1:80", 42}},
      {R"({"apikey":"k","ADDRESS":"a","projectid":-7})", {"k", "a", -7}},
      {"{\"Api\xe2\x84\xaa"
       "ey\":\"kelvin\",\"Addre\xc5\xbfs\":\"long s\"}",
       {"kelvin", "long s", 0}},
      {R"({"ProjectId":2147483647})", {"", "", 2147483647}},
      {R"({"ProjectId":-2147483648})", {"", "", -2147483648}},
      {R"({"ProjectId":2147483648,"ApiKey":"still"})", {"still", "", 0}},
      {R"({"ProjectId":1.0,"Address":"a"})", {"", "a", 0}},
      {R"({"ProjectId":1e2})", {"", "", 0}},
      {R"({"ProjectId":"5"})", {"", "", 0}},
      {R"({"ProjectId":5,"ProjectId":null})", {"", "", 5}},
      {R"({"ProjectId":5,"ProjectId":6})", {"", "", 6}},
      {R"({"ProjectId":-0})", {"", "", 0}},
      {R"({"ApiKey":true,"Address":["x"],"Other":{"ApiKey":"nested"}})", {"", "", 0}},
      {R"({"ProjectId":01})", {"", "", 0}},     // not JSON: nothing is taken
      {R"({"ApiKey":"k",})", {"", "", 0}},      // trailing comma
      {R"({"ApiKey":"k"}{})", {"", "", 0}},     // two values
      {"{\"ApiKey\":\"a\x01\"}", {"", "", 0}},  // raw control character in a string
      {R"({"ApiKey":"\x41"})", {"", "", 0}},    // unknown escape
      {R"("ApiKey")", {"", "", 0}},
      {"", {"", "", 0}},
      {"null", {"", "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh object for each case: skipped fields keep their earlier value, so a shared one would
    // carry results over.
    TunnelAction got;
    DecodeTunnelAction(c.json, got);
    EXPECT_EQ(got, c.expected);
  }
}

// Action comes before the nested value, yet it is not taken either: input that is too deep leaves
// the whole message unchanged. The accepted depth is at least 100 and below 200000.
TEST(DecodeMessage, DeepNestingIsBoundedNotACrash) {
  std::string deep = R"({"Action":"Hi","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Message m;
  DecodeMessage(deep, m);
  EXPECT_EQ(m, Message{});
  std::string fine = R"({"Action":"Hi","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  DecodeMessage(fine, m);
  EXPECT_EQ(m.Action, "Hi");
}

// An empty key stays empty instead of becoming asterisks, so the log still shows that none was
// given. The newline in the address comes out as a backslash and an n.
TEST(MaskedForLog, HidesTheKeyAndKeepsTheLineWhole) {
  EXPECT_EQ(MaskedForLog({"secret", "h:1\n", 3}), R"({"ApiKey":"****","Address":"h:1\n","ProjectId":3})");
  EXPECT_EQ(MaskedForLog({"", "", 0}), R"({"ApiKey":"","Address":"","ProjectId":0})");
}

}  // namespace
}  // namespace pravellix::browser
