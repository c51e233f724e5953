// The account key: how it is shown, and the one edit of the file (add-key).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/config_key.h"
#include "temp_folder.h"

namespace pravellix::config {
namespace {

using testing::ModeOf;
using testing::Names;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

TEST(MaskKey, ShowsTheLastFourCharactersOfLongKeysOnly) {
  const struct {
    std::string key, shown;
  } cases[] = {
      {"", "****"},
      {"abc", "****"},
      {"0123456789abcde", "****"},  // 15
      {"0123456789abcdef", "****cdef"},
      {"sk_live_0123456789abcdefghijklmnopqrstuvwxyz", "****wxyz"},
      {"ключключключключ", "****ключ"},    // 16 characters in 32 bytes
      {"ключключключклю", "****"},         // 15 characters in 30 bytes: still short
      {"0123456789abcdéü€😀", "****éü€😀"},  // whole characters, never part of one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MaskKey(c.key), c.shown);
  }
}

// Creates its file under a umask that would leave group and others in.
class SaveKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  TempFolder folder_;
  mode_t old_umask_ = 0;
};

TEST_F(SaveKeyTest, ANewFileHoldsTheKeyAloneAndOnlyItsOwnerMayReachIt) {
  const std::string path = folder_ / "home/.config/pravellix/config.toml";
  ASSERT_EQ(::mkdir((folder_ / "home").c_str(), 0755), 0);
  Error error = SaveKey(path, "0123456789abcdefKEY");
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(ReadFile(path), "api_key = \"0123456789abcdefKEY\"\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(folder_ / "home/.config"), 0700u);
  EXPECT_EQ(ModeOf(folder_ / "home/.config/pravellix"), 0700u);
  EXPECT_EQ(ModeOf(folder_ / "home"), 0755u);  // folders that were there stay as they were
  auto [file, read_error] = ReadConfigFile(path, false);
  ASSERT_FALSE(read_error) << read_error.Text();
  EXPECT_EQ(file->api_key, "0123456789abcdefKEY");
  EXPECT_EQ(Names(folder_ / "home/.config/pravellix"), std::vector<std::string>{"config.toml"});
}

TEST_F(SaveKeyTest, AnExistingKeyIsReplacedAndEveryOtherByteAndTheModeStay) {
  const struct {
    std::string name, before, after;
  } cases[] = {
      {"key in the middle, with a comment after it",
       "# my tunnels\napi_host = \"api.example.com\"\n  api_key = \"old\"   # from the web "
       "page\n\n[tunnels.web]\n"
       "project = 1 # web\nlocal = \"127.0.0.1:3000\"\n",
       "# my tunnels\napi_host = \"api.example.com\"\n  api_key = \"NEW-KEY\"   # from the web page\n\n"
       "[tunnels.web]\nproject = 1 # web\nlocal = \"127.0.0.1:3000\"\n"},
      {"a key in a multi-line string and CRLF line ends",
       "api_key = \"\"\"\r\nold\"\"\"\r\n[tunnels.api]\r\nproject = 2\r\n",
       "api_key = \"NEW-KEY\"\r\n[tunnels.api]\r\nproject = 2\r\n"},
      {"an old key of other characters, and no line end at the end",
       "inspect = \"127.0.0.1:4040\"\n\"api_key\" = 'ключ-é'",
       "inspect = \"127.0.0.1:4040\"\napi_key = \"NEW-KEY\""},
      {"no key yet: one first line", "# header\n\n[tunnels.web]\nproject = 1\n",
       "api_key = \"NEW-KEY\"\n# header\n\n[tunnels.web]\nproject = 1\n"},
      {"no key yet, CRLF line ends and a byte order mark", "\xEF\xBB\xBF[tunnels.web]\r\nproject = 1\r\n",
       "\xEF\xBB\xBF"
       "api_key = \"NEW-KEY\"\r\n[tunnels.web]\r\nproject = 1\r\n"},
      {"an empty file", "", "api_key = \"NEW-KEY\"\n"},
  };
  const std::string path = folder_ / "config.toml";
  for (mode_t mode : {0600, 0400}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + std::to_string(mode));
      WriteFile(path, c.before, mode);
      Error error = SaveKey(path, "NEW-KEY");
      ASSERT_FALSE(error) << error.Text();
      EXPECT_EQ(ReadFile(path), c.after);
      EXPECT_EQ(ModeOf(path), mode);
      EXPECT_EQ(Names(folder_.Path()), std::vector<std::string>{"config.toml"});  // no file left behind
      ::chmod(path.c_str(), 0600);
    }
  }
}

TEST_F(SaveKeyTest, TheKeyIsWrittenAsATomlStringWhateverItHolds) {
  const std::string path = folder_ / "config.toml";
  for (const std::string key : {"a\"b\\c", "'quoted'", "ключ € 😀", "#not-a-comment", "a\"\"\"b"}) {
    SCOPED_TRACE(key);
    ASSERT_FALSE(SaveKey(path, key));
    auto [file, error] = ReadConfigFile(path, false);
    ASSERT_FALSE(error) << error.Text();
    EXPECT_EQ(file->api_key, key);
  }
  ASSERT_FALSE(SaveKey(path, "a\"b\\c"));
  EXPECT_EQ(ReadFile(path), "api_key = \"a\\\"b\\\\c\"\n");
}

TEST_F(SaveKeyTest, AFileThatWouldBeRefusedIsLeftAsItWas) {
  const std::string path = folder_ / "config.toml";
  const struct {
    std::string name, text;
    mode_t mode;
    std::string error;
  } cases[] = {
      {"others may read it", "api_key = \"old\"\n", 0644,
       path + ": mode 0644 lets other users reach the file, which holds the account key: run chmod 600 " +
           path},
      {"an unknown key", "api_key = \"old\"\nap_host = \"x\"\n", 0600,
       path +
           ":2: unknown key \"ap_host\" (the keys are api_key, api_host, tunnel_host, inspect and tunnels)"},
      {"a key of another type", "api_key = 5\n", 0600, path + ":1: api_key must be a string, not an integer"},
      {"one project twice", "[tunnels.a]\nproject = 1\n[tunnels.b]\nproject = 1\n", 0600,
       path + ":4: tunnel \"b\" has project 1, as tunnel \"a\" has: one tunnel per project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text, c.mode);
    Error error = SaveKey(path, "NEW-KEY");
    EXPECT_EQ(error.Text(), c.error);
    EXPECT_EQ(ReadFile(path), c.text);
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_EQ(Names(folder_.Path()), std::vector<std::string>{"config.toml"});
  }
}

TEST_F(SaveKeyTest, ASyntaxErrorLeavesTheFileAsItWas) {
  const std::string path = folder_ / "config.toml";
  const std::string text = "api_key = \"old\"\n[tunnels.web\n";
  WriteFile(path, text, 0600);
  Error error = SaveKey(path, "NEW-KEY");
  EXPECT_EQ(error.Text().rfind(path + ":2: ", 0), 0u) << error.Text();
  EXPECT_EQ(ReadFile(path), text);
}

TEST_F(SaveKeyTest, AKeyThatCannotBeOneIsRefusedAndNothingIsMade) {
  const std::string path = folder_ / "new/config.toml";
  const struct {
    std::string key, error;
  } cases[] = {
      {"", "the key is empty"},
      {"abc\ndef", "the key holds a control character"},
      {"abc\x1b[2J", "the key holds a control character"},
      {"abc\x7f", "the key holds a control character"},
      {"abc\xC2\x9b", "the key holds a control character"},  // C1
      {"abc\xff", "the key is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(SaveKey(path, c.key).Text(), c.error);
  }
  EXPECT_TRUE(Names(folder_.Path()).empty());
}

TEST_F(SaveKeyTest, ASymbolicLinkStaysALinkAndItsTargetGetsTheKey) {
  const std::string target = folder_ / "dotfiles.toml";
  const std::string link = folder_ / "config.toml";
  WriteFile(target, "[tunnels.web]\nproject = 1\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(SaveKey(link, "NEW-KEY"));
  struct stat status {};
  ASSERT_EQ(::lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(ReadFile(target), "api_key = \"NEW-KEY\"\n[tunnels.web]\nproject = 1\n");
}

}  // namespace
}  // namespace pravellix::config
