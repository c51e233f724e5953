/*
 * Checks the JSON form of a host registration in both directions: the exact text that encoding
 * yields, and the record that decoding makes of sound, odd and broken text. The encoding cases
 * compare whole strings, so key order and spacing count as much as the values. The decoding cases
 * compare records, where a field that could not be taken over shows as an empty string or 0.
 */
#include "webapi/host_registration.h"

#include <gtest/gtest.h>

namespace pravellix::webapi {
namespace {

TEST(HostRegistrationJson, AllKeysInOrderWithoutBlanks) {
  EXPECT_EQ(EncodeHostRegistration({}), R"({"identifier":"","subdomain":"","hostname":"","port":0})");
  EXPECT_EQ(EncodeHostRegistration({"id-1", "sub", "host.example", -8080}),
            R"({"identifier":"id-1","subdomain":"sub","hostname":"host.example","port":-8080})");
}

TEST(HostRegistrationJson, BodyIsHtmlSafeAndEndsWithOneLineFeed) {
  std::string body = HostRegistrationBody({"a\"b", "<x>&y", "h\n", 1});
  EXPECT_EQ(body,
            "{\"identifier\":\"a\\\"b\",\"subdomain\":\"\\u003cx\\u003e\\u0026y\","
            "\"hostname\":\"h\\n\",\"port\":1}\n");
}

TEST(HostRegistrationJson, EncodedRecordDecodesToItself) {
  // U+2028 at the front and the largest int32 as port: the trip covers an escaped character and
  // the top of the range.
  HostRegistration r{"\xe2\x80\xa8id", "<sub>", "host", 2147483647};
  EXPECT_EQ(DecodeHostRegistration(HostRegistrationBody(r)), r);
}

struct DecodeCase {
  std::string body;
  HostRegistration expected;
};

TEST(HostRegistrationJson, DecodesLeniently) {
  const std::vector<DecodeCase> cases = {
      {R"({"identifier":"i","subdomain":"s","hostname":"h","port":80})", {"i", "s", "h", 80}},
      {R"({"Identifier":"i","SUBDOMAIN":"s","extra":[1,2],"port":80})", {"i", "s", "", 80}},
      {R"({"identifier":5,"subdomain":"s","port":"80"})", {"", "s", "", 0}},
      {R"({"port":80.5,"hostname":null})", {}},
      {"null", {}},
      {"[]", {}},
      {"", {}},
      {"<html>oops</html>", {}},
      // Only the first value counts; what follows it does not spoil the record.
      {"{\"identifier\":\"i\"}\n{\"identifier\":\"j\"}", {"i", "", "", 0}},
      {"{\"identifier\":\"i\"} trailing", {"i", "", "", 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHostRegistration(c.body), c.expected) << c.body;
}

}  // namespace
}  // namespace pravellix::webapi
