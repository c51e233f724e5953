// Text from the network shown on a terminal: control bytes escaped, plain text untouched.
#include "common/terminal_text.h"

#include <gtest/gtest.h>

namespace pravellix {
namespace {

// Backslashes pass through unchanged, so text that already spells \x1b looks the same afterwards
// as an escaped ESC byte.
TEST(EscapeControlBytes, ControlBytesAreShownPlainTextStaysByteForByte) {
  struct Case {
    std::string name, text, shown;
  };
  // Some literals are split because a hex escape swallows every hex digit after it: "\x9b" "2J"
  // keeps the 2 out of the escape. Those with an explicit length need it where a NUL would end the
  // text early. The bytes c2 9b encode U+009B, a C1 control, so both are escaped, while c2 a0 is
  // U+00A0, just past that range, and stays.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain ASCII", "invalid api key", "invalid api key"},
      {"tab and line feed stay", "not found\n\tdetail\n", "not found\n\tdetail\n"},
      {"backslashes and quotes stay", R"(a\x1b "q" \n)", R"(a\x1b "q" \n)"},
      {"UTF-8 stays", "Zugriff verweigert: Schlüssel ungültig – 拒否 🚫", "Zugriff verweigert: Schlüssel ungültig – 拒否 🚫"},
      {"clear screen", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"window title", "\x1b]0;pwned\x07rest", "\\x1b]0;pwned\\x07rest"},
      {"carriage return", "ok\rfake", "ok\\x0dfake"},
      {"carriage return before line feed", "line\r\n", "line\\x0d\n"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"every C0 control but tab and line feed", std::string("\x01\x08\x0b\x0c\x1f", 5), "\\x01\\x08\\x0b\\x0c\\x1f"},
      {"C1 control sequence introducer in UTF-8", "a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
      {"C1 next line", "a\xc2\x85", "a\\xc2\\x85"},
      {"U+00A0 is no control", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"lone byte that is not UTF-8", "a\x9b" "2J", "a\\x9b2J"},
      {"cut-off sequence at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlBytes(c.text), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace pravellix
