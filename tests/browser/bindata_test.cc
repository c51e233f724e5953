// The embedded asset store and its gzip stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "browser/bindata.h"
#include "support/read_file.h"

namespace pravellix::browser {
namespace {

const char kName[] = "data/io.pravellix.client.template.json";

using pravellix::testing::ReadFile;

// Packs `plain` in a single deflate call, which works because the buffer is sized from
// deflateBound. The window value 31 is 15 bits plus 16, zlib's way of asking for a gzip header and
// trailer.
std::string Gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts off the unused rest of the buffer, which would otherwise follow the stream as zero bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Asset, TemplateIsTheDataFileByteForByte) {
  std::string source = ReadFile(PRAVELLIX_SOURCE_DIR "/data/io.pravellix.client.template.json");
  auto [bytes, err] = Asset(kName);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes, source);
  // Together with the check of the last byte this shows that the text ends at its brace, without a
  // final line break.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 9);
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find("  \"path\": \"{{.Path}}\",\n"), std::string::npos);
}

TEST(Asset, NamesWithBackslashesFindTheSameAsset) {
  auto [bytes, err] = Asset("data\\io.pravellix.client.template.json");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bytes, Asset(kName).first);
}

TEST(Asset, UnknownNameIsNamedAsPassed) {
  // The message repeats the backslash as passed, and an empty name leaves two spaces in it.
  EXPECT_EQ(Asset("data\\nothing.json").second, Error("Asset data\\nothing.json not found"));
  EXPECT_EQ(Asset("").second, Error("Asset  not found"));
}

TEST(Bindata, LoaderGivesTheFileInformation) {
  // The second pair of parentheses runs the loader found in the table.
  auto loaded = _bindata().at(kName)();
  ASSERT_FALSE(loaded.error);
  const bindataFileInfo& info = loaded.value.info;
  EXPECT_EQ(info.Name(), kName);
  EXPECT_EQ(info.Size(), static_cast<int64_t>(loaded.value.bytes.size()));
  EXPECT_EQ(info.Mode(), 0664u);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(info.ModTime()), 1508709530);
  EXPECT_FALSE(info.IsDir());
  EXPECT_EQ(info.Sys(), nullptr);
  EXPECT_EQ(_bindata().size(), 1u);

  // The tree splits the name at its slash: "data" is a node without a loader, and the file below
  // it has a loader and no children.
  const bintree& root = _bintree();
  ASSERT_EQ(root.Children.size(), 1u);
  const bintree& data = root.Children.at("data");
  EXPECT_FALSE(data.Func);
  const bintree& leaf = data.Children.at("io.pravellix.client.template.json");
  ASSERT_TRUE(leaf.Func);
  EXPECT_TRUE(leaf.Children.empty());
  EXPECT_EQ(leaf.Func().value.bytes, loaded.value.bytes);
}

TEST(BindataRead, UnpacksAndRefusesDamagedStreams) {
  // A long run of one letter packs very small, so the reader must produce far more than it is
  // given.
  const std::string plain(100000, 'z');
  const std::string packed = Gzip(plain);
  EXPECT_EQ(bindataRead(packed, "x").first, plain);
  // A complete stream with no content is valid, unlike the input of zero bytes in the table below.
  EXPECT_EQ(bindataRead(Gzip(""), "x").first, "");

  std::string bad_checksum = packed;
  // A gzip stream ends with four bytes of CRC and four of length, so the sixth byte from the end
  // lies in the CRC.
  bad_checksum[bad_checksum.size() - 6] ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"not gzip at all", "bad header"},
      {packed.substr(0, packed.size() / 2), "truncated"},
      {bad_checksum, "checksum"},
      {"", "empty"},
  };
  for (const auto& [bytes, what] : damaged) {
    SCOPED_TRACE(what);
    // The quote in the name shows that the message escapes it. Searching from position 0 backwards
    // matches at the start of the text only.
    auto [out, err] = bindataRead(bytes, "a\"b");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("Read \"a\\\"b\": ", 0), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace pravellix::browser

namespace pravellix::browser {
// Declared outside the unnamed namespace, because inside it the names would have internal linkage
// and not refer to the store's own arrays.
extern const unsigned char kManifestTemplateGz[];
extern const std::size_t kManifestTemplateGzSize;

namespace {
// The stored stream is plain gzip without a file name or time stamp, so builds are reproducible.
TEST(Bindata, StoredStreamHasNoNameAndNoTimeStamp) {
  // Stops the test before the header bytes below are read from too short an array.
  ASSERT_GT(kManifestTemplateGzSize, 10u);
  const unsigned char* h = kManifestTemplateGz;
  EXPECT_EQ(h[0], 0x1f);
  EXPECT_EQ(h[1], 0x8b);
  EXPECT_EQ(h[2], 8);                       // deflate
  EXPECT_EQ(h[3], 0);                       // no name, comment or extra field
  EXPECT_EQ(h[4] | h[5] | h[6] | h[7], 0);  // no time stamp
}
}  // namespace
}  // namespace pravellix::browser
