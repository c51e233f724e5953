/*
 * Checks that GzipDecoder gives the same text however its input is cut and however small the
 * output buffer is. DecodeAll feeds one piece, drains it, then feeds the next, and asks Finish for
 * the verdict once the input is used up. The tests compare round trips and provoke errors for cut
 * or foreign data.
 */
#include "proxy/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy_harness.h"

namespace pravellix::proxy {
namespace {

// Decodes `input` fed in pieces of `feed` bytes through an output buffer of `out` bytes.
std::pair<std::string, Error> DecodeAll(const std::string& input, size_t feed, size_t out) {
  GzipDecoder decoder;
  std::string result;
  std::string buffer(out, '\0');
  for (size_t at = 0; at < input.size(); at += feed) {
    decoder.Feed(input.data() + at, std::min(feed, input.size() - at));
    // Each piece is drained before the next Feed; with a one-byte buffer this takes one Decode
    // call per output byte.
    while (!decoder.NeedsInput()) {
      auto [n, err] = decoder.Decode(buffer.data(), buffer.size());
      result.append(buffer.data(), n);
      if (err) return {result, err};
    }
  }
  return {result, decoder.Finish()};
}

TEST(GzipDecoder, DecodesAcrossPieceBoundaries) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string packed = testing::Gzip(text);
  for (auto [feed, out] : {std::pair<size_t, size_t>{1, 7}, {13, 1}, {4096, 65536}, {packed.size(), 100}}) {
    auto [decoded, err] = DecodeAll(packed, feed, out);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(decoded, text) << feed << "/" << out;
  }
}

TEST(GzipDecoder, ConcatenatedMembersAndFailures) {
  auto [both, err] = DecodeAll(testing::Gzip("first ") + testing::Gzip("second"), 5, 3);
  EXPECT_FALSE(err);
  EXPECT_EQ(both, "first second");

  std::string packed = testing::Gzip("some text that is long enough to matter");
  // A gzip member ends in an 8-byte trailer, so dropping 6 bytes leaves the text whole but its
  // check incomplete.
  auto [cut, cut_err] = DecodeAll(packed.substr(0, packed.size() - 6), 4, 64);
  EXPECT_TRUE(cut_err) << "a truncated stream must not look complete";

  auto [junk, junk_err] = DecodeAll("definitely not gzip", 64, 64);
  EXPECT_TRUE(junk_err);

  auto [empty, empty_err] = DecodeAll("", 1, 1);
  EXPECT_FALSE(empty_err) << "an empty body is an empty answer";
}

}  // namespace
}  // namespace pravellix::proxy
