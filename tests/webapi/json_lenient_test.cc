/*
 * Checks how JSON text fills the fields of a record when that text is odd or broken, and how
 * invalid UTF-8 is replaced. The decoding tests go through one helper, which starts from a record
 * with telling defaults and ties its three members to keys. A field that the decoder leaves alone
 * therefore keeps its default and differs from one set to an empty text or 0. Through the cases
 * runs one rule: a value of the wrong type costs only its own field, while a syntax error leaves
 * the whole record as it was.
 */
#include "common/json_lenient.h"

#include <gtest/gtest.h>

#include <array>

namespace pravellix {
namespace {

// A record shaped like the program's: several texts and one int32.
struct Record {
  std::string Text = "t0";
  std::string ApiKey = "k0";
  std::int32_t ProjectId = -1;

  friend bool operator==(const Record&, const Record&) = default;
};

// gtest picks this operator up to print records in failed comparisons; without it they would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{Text=" << r.Text << " ApiKey=" << r.ApiKey << " ProjectId=" << r.ProjectId << "}";
}

Record Decode(std::string_view text, JsonExtent extent, JsonDecodeResult* result = nullptr) {
  Record r;
  // The fields point into the local record, so decoding has to finish before it is returned.
  const std::array<JsonField, 3> fields{{
      {"Text", &r.Text},
      {"ApiKey", &r.ApiKey},
      {"ProjectId", &r.ProjectId},
  }};
  JsonDecodeResult res = DecodeJsonLenient(text, fields, extent);
  if (result) *result = res;
  return r;
}

struct DecodeCase {
  std::string name;
  std::string text;
  Record expected;
  // Tells whether the text was sound JSON. This can be true with no field set, as for a top-level
  // array.
  bool parsed;
};

// Numbers are judged by their form as well as their size: 2147483647 is stored, 2147483648 is not,
// and 1.0 and 1e2 are refused although they are whole. A refused number still leaves the text
// parsed. Repeated keys are applied in order, so a later "TEXT" replaces an exact "Text", but a
// later null or wrong type does not undo the earlier value.
TEST(DecodeJsonLenient, WholeTextRules) {
  const Record untouched;
  // Of the two Kelvin sign rows, the first has a k before the sign, one letter too many for
  // "ApiKey", and the second has the sign in its place and matches. Some literals are split after
  // a hex escape because the escape would otherwise swallow a following e or b as a further hex
  // digit.
  const std::vector<DecodeCase> cases = {
      {"all fields", R"({"Text":"a","ApiKey":"b","ProjectId":7})", {"a", "b", 7}, true},
      {"white space around", " \n\t{\"Text\":\"a\"}\r\n ", {"a", "k0", -1}, true},
      {"case-insensitive keys", R"({"text":"a","APIKEY":"b","projectid":3})", {"a", "b", 3}, true},
      {"later key matched by case wins", R"({"Text":"exact","TEXT":"fold"})", {"fold", "k0", -1}, true},
      {"later duplicate wins", R"({"Text":"1","Text":"2"})", {"2", "k0", -1}, true},
      {"later null keeps earlier value", R"({"Text":"1","Text":null})", {"1", "k0", -1}, true},
      {"later wrong type keeps earlier", R"({"Text":"1","Text":5})", {"1", "k0", -1}, true},
      {"kelvin sign folds to k",
       "{\"Apik\xe2\x84\xaa"
       "ey\":\"x\"}",
       untouched, true},
      {"kelvin sign in place of k",
       "{\"Api\xe2\x84\xaa"
       "ey\":\"x\"}",
       {"t0", "x", -1},
       true},
      {"unknown keys skipped", R"({"Other":{"Text":"no"},"Text":"yes"})", {"yes", "k0", -1}, true},
      {"null leaves fields", R"({"Text":null,"ProjectId":null})", untouched, true},
      {"wrong types leave only their field",
       R"({"Text":5,"ApiKey":"b","ProjectId":"7"})",
       {"t0", "b", -1},
       true},
      {"object for a string", R"({"Text":{"a":1},"ApiKey":"b"})", {"t0", "b", -1}, true},
      {"array for a string", R"({"Text":["a"],"ApiKey":"b"})", {"t0", "b", -1}, true},
      {"bool for int", R"({"ProjectId":true})", untouched, true},
      {"fraction for int", R"({"ProjectId":1.0})", untouched, true},
      {"exponent for int", R"({"ProjectId":1e2})", untouched, true},
      {"int32 max", R"({"ProjectId":2147483647})", {"t0", "k0", 2147483647}, true},
      {"int32 min", R"({"ProjectId":-2147483648})", {"t0", "k0", -2147483647 - 1}, true},
      {"above int32", R"({"ProjectId":2147483648})", untouched, true},
      {"below int32", R"({"ProjectId":-2147483649})", untouched, true},
      {"beyond 64 bits", R"({"ProjectId":123456789012345678901234567890})", untouched, true},
      {"minus zero", R"({"ProjectId":-0})", {"t0", "k0", 0}, true},
      {"escapes decoded",
       R"({"Text":"a\"\\\/\n\u00e9\ud83d\ude00"})",
       {"a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80", "k0", -1},
       true},
      {"lone high surrogate escape",
       R"({"Text":"a\ud800b"})",
       {"a\xef\xbf\xbd"
        "b",
        "k0", -1},
       true},
      {"lone low surrogate escape", R"({"Text":"\udc00"})", {"\xef\xbf\xbd", "k0", -1}, true},
      {"high surrogate before a letter",
       R"({"Text":"\ud800\u0041"})",
       {"\xef\xbf\xbd"
        "A",
        "k0", -1},
       true},
      {"two high surrogates then a low one",
       R"({"Text":"\ud800\ud83d\ude00"})",
       {"\xef\xbf\xbd\xf0\x9f\x98\x80", "k0", -1},
       true},
      {"escaped backslash is not an escape", R"({"Text":"\\ud800"})", {"\\ud800", "k0", -1}, true},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"Text\":\"a\xff"
       "b\"}",
       {"a\xef\xbf\xbd"
        "b",
        "k0", -1},
       true},
      {"top-level null", "null", untouched, true},
      {"top-level array", R"([{"Text":"a"}])", untouched, true},
      {"top-level string", R"("Text")", untouched, true},
      {"empty text", "", untouched, false},
      {"only white space", "  ", untouched, false},
      {"syntax error sets nothing", R"({"Text":"a","ApiKey":})", untouched, false},
      {"unterminated sets nothing", R"({"Text":"a")", untouched, false},
      {"trailing data sets nothing", R"({"Text":"a"} {"Text":"b"})", untouched, false},
      {"trailing garbage sets nothing", R"({"Text":"a"}x)", untouched, false},
      {"comments are not JSON", R"({"Text":"a"/*c*/})", untouched, false},
      {"trailing comma is not JSON", R"({"Text":"a",})", untouched, false},
  };
  for (const auto& c : cases) {
    JsonDecodeResult result;
    EXPECT_EQ(Decode(c.text, JsonExtent::kWholeText, &result), c.expected) << c.name;
    EXPECT_EQ(result.parsed, c.parsed) << c.name;
  }
}

// The 500 arrays stand under an unknown key, so their content is skipped, yet they must be parsed
// to get to "Text" behind them. A nesting limit below that depth would leave the default "t0".
TEST(DecodeJsonLenient, DeepNestingIsStillJson) {
  std::string nested = R"({"Other":)" + std::string(500, '[') + std::string(500, ']') + R"(,"Text":"deep"})";
  EXPECT_EQ(Decode(nested, JsonExtent::kWholeText).Text, "deep");
}

TEST(DecodeJsonLenient, FirstValueReadsUpToTheEndOfTheValue) {
  struct Case {
    std::string text;
    std::string expected_text;
    std::string rest;  // what is left after the value
  };
  const std::vector<Case> cases = {
      {R"({"Text":"a"})", "a", ""},
      {R"({"Text":"a"} {"Text":"b"})", "a", R"({"Text":"b"})"},
      {R"( {"Text":"a"}garbage)", "a", "garbage"},
      {"{\"Text\":\"a\"}\nerror text\n", "a", "error text\n"},
  };
  for (const auto& c : cases) {
    JsonDecodeResult result;
    Record r = Decode(c.text, JsonExtent::kFirstValue, &result);
    EXPECT_TRUE(result.parsed) << c.text;
    EXPECT_EQ(r.Text, c.expected_text) << c.text;
    // The white space after the value is consumed too: between two objects the blank is gone, and
    // the rest starts directly with the second brace.
    EXPECT_EQ(c.text.substr(result.consumed), c.rest) << c.text;
  }
  JsonDecodeResult result;
  EXPECT_EQ(Decode("not json", JsonExtent::kFirstValue, &result), Record{});
  EXPECT_FALSE(result.parsed);
  // Text has been read in full before the input breaks off, but the missing brace still keeps it
  // out of the record.
  EXPECT_EQ(Decode(R"({"Text":"a")", JsonExtent::kFirstValue, &result), Record{});
  EXPECT_FALSE(result.parsed);
}

// Replacement goes byte by byte: the two bytes of a cut-off sequence give two U+FFFD, not one.
TEST(ValidUtf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ValidUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(ValidUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ValidUtf8("\x80x"), "\xef\xbf\xbdx");
}

}  // namespace
}  // namespace pravellix
