/*
 * Checks the option scanner by feeding it argument lists and comparing the parsed values or the
 * exact error text. Most tests are tables: each row goes through Scan or ScanOptions, and
 * SCOPED_TRACE names the row that failed. A result holds either options or error output, so a test
 * asserts which one it has before it reads the options. The last test calls ParseInteger directly,
 * where the limits are 64-bit ones rather than the 32-bit ones of -project.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

namespace pravellix::cli {
namespace {

// The program name and the default key in this text must stay the same as the ones Scan passes,
// since error output is compared with it byte for byte.
const std::string kUsage =
    "Usage of ./pravellix:\n"
    "  -api-key string\n"
    "    \tThe api key for your account (default \"zqv\")\n"
    "  -project int\n"
    "    \tThe id of the project you want to tunnel\n";

// Passes no environment value, so a row without -api-key expects the built-in "zqv".
ScanResult Scan(std::vector<std::string> args) {
  return ScanOptions(args, "./pravellix", "zqv");
}

TEST(UsageText, MatchesByteForByte) {
  EXPECT_EQ(UsageText("./pravellix", "zqv"), kUsage);
}

// With an empty default the whole "(default ...)" part goes, rather than showing a pair of empty
// quotes.
TEST(UsageText, EmptyDefaultKeyHasNoDefaultSuffix) {
  EXPECT_EQ(UsageText("p", ""),
            "Usage of p:\n  -api-key string\n    \tThe api key for your account\n"
            "  -project int\n    \tThe id of the project you want to tunnel\n");
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string first_line;  // empty: usage only
};

TEST(ScanOptions, ErrorsPrintTheirLineThenUsage) {
  // An unknown option is reported by its bare name, so "--x=5" gives "-x", while bad syntax quotes
  // the argument whole, as in "-=1". The numbers 2147483648 and -2147483649 lie one step outside
  // the 32-bit range. A tab in a refused value is printed as the two characters \t.
  const std::vector<ErrorCase> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=5", "tunnel"}, "flag provided but not defined: -x"},
      {{"---project", "1"}, "bad flag syntax: ---project"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-project"}, "flag needs an argument: -project"},
      {{"-api-key"}, "flag needs an argument: -api-key"},
      {{"-project", "abc", "tunnel"}, "invalid value \"abc\" for flag -project: parse error"},
      {{"-project=1.5"}, "invalid value \"1.5\" for flag -project: parse error"},
      {{"-project="}, "invalid value \"\" for flag -project: parse error"},
      {{"-project", "2147483648"}, "invalid value \"2147483648\" for flag -project: value out of range"},
      {{"-project", "-2147483649"}, "invalid value \"-2147483649\" for flag -project: value out of range"},
      {{"-project", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -project: value out of range"},
      {{"-project", "a\tb"}, "invalid value \"a\\tb\" for flag -project: parse error"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScanResult r = Scan(c.args);
    ASSERT_FALSE(r.options.has_value());
    // Help has no line of its own: an empty first_line expects the usage text alone, without a
    // leading line break.
    std::string expected = c.first_line.empty() ? kUsage : c.first_line + "\n" + kUsage;
    EXPECT_EQ(r.error_output, expected);
  }
}

struct OkCase {
  std::vector<std::string> args;
  std::string api_key;
  int32_t project;
  std::vector<std::string> positional;
};

TEST(ScanOptions, ValuesAndPositionals) {
  // Scanning stops at the first argument that is not an option, so "-project 7" after "tunnel"
  // stays positional and project remains 0. "--" also ends the options but is dropped, whereas a
  // lone "-" is kept. An option that needs a value takes the next argument even if it starts with
  // a dash, and a repeated option keeps its last value. The lowest number is written as
  // -2147483647 - 1 because 2147483648 does not fit an int.
  const std::vector<OkCase> cases = {
      {{"tunnel"}, "zqv", 0, {"tunnel"}},
      {{"-project=0x1F", "tunnel"}, "zqv", 31, {"tunnel"}},
      {{"-project", "0X1f", "tunnel"}, "zqv", 31, {"tunnel"}},
      {{"-project", "010", "tunnel"}, "zqv", 8, {"tunnel"}},
      {{"-project", "-5", "tunnel"}, "zqv", -5, {"tunnel"}},
      {{"-project", "+7", "tunnel"}, "zqv", 7, {"tunnel"}},
      {{"-project", "0"}, "zqv", 0, {}},
      {{"-project", "2147483647"}, "zqv", 2147483647, {}},
      {{"-project", "-2147483648"}, "zqv", -2147483647 - 1, {}},
      {{"--project", "3", "--api-key", "k", "tunnel", "127.0.0.1:3000"},
       "k",
       3,
       {"tunnel", "127.0.0.1:3000"}},
      {{"-api-key="}, "", 0, {}},
      {{"-api-key", "-project"}, "-project", 0, {}},
      {{"tunnel", "-project", "7"}, "zqv", 0, {"tunnel", "-project", "7"}},
      {{"-project", "1", "-project", "2"}, "zqv", 2, {}},
      {{"--", "-project", "1"}, "zqv", 0, {"-project", "1"}},
      {{"-", "x"}, "zqv", 0, {"-", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScanResult r = Scan(c.args);
    // Has to be an ASSERT: it leaves the test before the lines below read through an empty
    // optional.
    ASSERT_TRUE(r.options.has_value()) << r.error_output;
    EXPECT_EQ(r.options->api_key, c.api_key);
    EXPECT_EQ(r.options->project, c.project);
    EXPECT_EQ(r.options->positional, c.positional);
  }
}

// PRAVELLIX_API_KEY stands in for the built-in default: -api-key wins over it, an empty value
// counts as unset, and the usage text (after an option error or for help) keeps showing the
// built-in default, never the variable's value.
TEST(ScanOptions, KeyFromTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> environment;
    std::string api_key;
    // True when the key came from -api-key or from a non-empty variable, false for the built-in
    // default.
    bool from_user;
  };
  // Emptiness counts differently in the two sources: an empty variable falls back to "zqv", but
  // "-api-key=" is a choice by the user and gives an empty key even with the variable set.
  const std::vector<Case> cases = {
      {{"tunnel"}, std::nullopt, "zqv", false},
      {{"tunnel"}, "", "zqv", false},
      {{"tunnel"}, "env-key", "env-key", true},
      {{"-api-key", "opt-key", "tunnel"}, "env-key", "opt-key", true},
      {{"-api-key=", "tunnel"}, "env-key", "", true},
      {{"-api-key", "opt-key", "tunnel"}, std::nullopt, "opt-key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " env " + c.environment.value_or("(unset)"));
    ScanResult r = ScanOptions(c.args, "./pravellix", "zqv", c.environment);
    ASSERT_TRUE(r.options.has_value()) << r.error_output;
    EXPECT_EQ(r.options->api_key, c.api_key);
    EXPECT_EQ(r.options->api_key_from_user, c.from_user);
  }
  // Covers both ways to the usage text: "-h" prints it alone and "-bogus" puts an error line
  // before it, hence the search for kUsage instead of a comparison.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"-bogus"}}) {
    ScanResult r = ScanOptions(args, "./pravellix", "zqv", std::string("secret-env-key"));
    ASSERT_FALSE(r.options.has_value());
    EXPECT_NE(r.error_output.find(kUsage), std::string::npos) << r.error_output;
    EXPECT_EQ(r.error_output.find("secret-env-key"), std::string::npos) << r.error_output;
  }
}

// -project takes decimal, 0x/0X hexadecimal and leading-0 octal, each with an optional sign, and
// nothing else: other base prefixes and digit separators are refused like any malformed number.
TEST(ScanOptions, ProjectNumberForms) {
  struct Case {
    std::string value;
    int32_t project;     // when accepted
    std::string reason;  // when refused
  };
  // Worked values: "+0XaB" is 10*16 + 11 = 171 and "017" is 8 + 7 = 15. "017777777777" is the
  // highest 32-bit value and "020000000000" is one more, so it is out of range. "08" is a parse
  // error because the leading 0 selects octal, which has no digit 8.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"-0", 0, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"-0x10", -16, ""},
      {"+0XaB", 171, ""},
      {"00", 0, ""},
      {"017", 15, ""},
      {"-017", -15, ""},
      {"0000012", 10, ""},
      {"0x7fffffff", 2147483647, ""},
      {"-0x80000000", -2147483647 - 1, ""},
      {"017777777777", 2147483647, ""},
      {"0b11", 0, "parse error"},
      {"0B11", 0, "parse error"},
      {"-0b1", 0, "parse error"},
      {"0o17", 0, "parse error"},
      {"0O17", 0, "parse error"},
      {"+0o7", 0, "parse error"},
      {"1_0", 0, "parse error"},
      {"1_000", 0, "parse error"},
      {"0x_1f", 0, "parse error"},
      {"0x1_f", 0, "parse error"},
      {"0_17", 0, "parse error"},
      {"-1_0", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0o", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"0x+1", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"0x80000000", 0, "value out of range"},
      {"020000000000", 0, "value out of range"},
      {"-0x80000001", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is an argument of its own, so "-42" also shows that a leading dash does not turn
    // it into an option.
    ScanResult r = Scan({"-project", c.value, "tunnel"});
    if (c.reason.empty()) {
      ASSERT_TRUE(r.options.has_value()) << r.error_output;
      EXPECT_EQ(r.options->project, c.project);
      // "tunnel" left as the sole positional shows that the option consumed exactly one argument.
      EXPECT_EQ(r.options->positional, std::vector<std::string>{"tunnel"});
    } else {
      EXPECT_FALSE(r.options.has_value());
      EXPECT_EQ(r.error_output,
                "invalid value \"" + c.value + "\" for flag -project: " + c.reason + "\n" + kUsage);
    }
  }
}

TEST(ParseInteger, RefusesMalformedNumbers) {
  for (std::string bad : {"", "+", "-", "0x", "08", "1__0", "_1", "1_", "0x_", "1e3", " 1", "1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseInteger(bad).error, "parse error");
  }
  // The lowest 64-bit number is accepted, and the highest plus one is out of range, not a parse
  // error.
  EXPECT_EQ(ParseInteger("-9223372036854775808").value, INT64_MIN);
  EXPECT_EQ(ParseInteger("9223372036854775808").error, "value out of range");
}

}  // namespace
}  // namespace pravellix::cli
