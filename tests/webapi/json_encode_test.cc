#include "common/json_encode.h"

#include <gtest/gtest.h>

namespace pravellix {
namespace {

struct EncodeCase {
  std::string input;
  std::string expected;  // without the surrounding quotes
};

TEST(JsonString, EscapesExactlyTheCharactersThatNeedIt) {
  const std::vector<EncodeCase> cases = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\0\x01\x08\x0b\x0c\x1f", 6), "\\u0000\\u0001\\u0008\\u000b\\u000c\\u001f"},
      {"<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
      {"\x7f", "\x7f"},
      {"/'", "/'"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      // Each byte outside valid UTF-8 becomes one replacement escape.
      {"a\xff"
       "b",
       "a\\ufffdb"},
      {"\xe2\x82", "\\ufffd\\ufffd"},             // truncated sequence
      {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong form
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},           // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.input), "\"" + c.expected + "\"") << "input: " << c.input;
  }
}

TEST(JsonString, AppendsAfterExistingText) {
  std::string out = "{\"k\":";
  AppendJsonString(out, "v<");
  EXPECT_EQ(out, "{\"k\":\"v\\u003c\"");
}

}  // namespace
}  // namespace pravellix
