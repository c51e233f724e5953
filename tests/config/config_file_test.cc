// Reading the file from disk: who may own it, who may read it, what is no file, what is too much.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/config_file.h"
#include "support/other_user.h"
#include "temp_folder.h"

namespace pravellix::config {
namespace {

using testing::TempFolder;
using testing::WriteFile;

const std::string kGood = "api_key = \"0123456789abcdef\"\n[tunnels.web]\nproject = 1\n";

std::string ModeAdvice(const std::string& path, const std::string& mode) {
  return path + ": mode " + mode +
         " lets other users reach the file, which holds the account key: run chmod 600 " + path;
}

TEST(ConfigFile, AFileOthersMayReachIsRefusedWithItsModeAndTheRemedy) {
  TempFolder folder;
  const std::string path = folder / "config.toml";
  const struct {
    mode_t mode;
    std::string shown;
  } refused[] = {{0644, "0644"}, {0640, "0640"}, {0604, "0604"}, {0660, "0660"},
                 {0602, "0602"}, {0620, "0620"}, {0601, "0601"}, {0610, "0610"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.shown);
    WriteFile(path, kGood, c.mode);
    for (bool missing_ok : {false, true}) {
      auto [file, error] = ReadConfigFile(path, missing_ok);
      EXPECT_FALSE(file.has_value());
      EXPECT_EQ(error.Text(), ModeAdvice(path, c.shown));
    }
  }
}

TEST(ConfigFile, AFileOnlyItsOwnerMayReachIsRead) {
  TempFolder folder;
  const std::string path = folder / "config.toml";
  for (mode_t mode : {0600, 0400, 0700}) {
    SCOPED_TRACE(mode);
    WriteFile(path, kGood, mode);
    auto [file, error] = ReadConfigFile(path, false);
    ASSERT_FALSE(error) << error.Text();
    EXPECT_EQ(file->api_key, "0123456789abcdef");
    ASSERT_EQ(file->tunnels.size(), 1u);
  }
}

TEST(ConfigFile, TheRemedyCanBePastedForAPathWithBlanksOrQuotes) {
  TempFolder folder;
  const std::string path = folder / "my config's.toml";
  WriteFile(path, kGood, 0644);
  auto [file, error] = ReadConfigFile(path, false);
  EXPECT_EQ(error.Text(), path +
                              ": mode 0644 lets other users reach the file, which holds the account key: run "
                              "chmod 600 '" +
                              folder.Path() + "/my config'\\''s.toml'");
}

TEST(ConfigFile, AFileOfAnotherUserIsRefused) {
  if (!testing::CanActAsAnotherUser()) GTEST_SKIP() << "only root can give a file to another user";
  TempFolder folder;
  const std::string path = folder / "config.toml";
  WriteFile(path, kGood, 0600);
  ASSERT_EQ(::chown(path.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  auto [file, error] = ReadConfigFile(path, true);
  EXPECT_FALSE(file.has_value());
  EXPECT_EQ(error.Text(), path + ": owned by user 65534, not by user " + std::to_string(::geteuid()) +
                              " who runs this: the file holds the account key and must be your own");
}

// The checks apply to the file read, not to a link that leads to it.
TEST(ConfigFile, ASymbolicLinkIsFollowedAndItsTargetChecked) {
  TempFolder folder;
  const std::string target = folder / "real.toml";
  const std::string link = folder / "config.toml";
  WriteFile(target, kGood, 0600);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto [file, error] = ReadConfigFile(link, false);
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(file->path, link);
  EXPECT_EQ(file->tunnels.size(), 1u);

  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  auto [refused, refusal] = ReadConfigFile(link, false);
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(refusal.Text(), ModeAdvice(link, "0644"));
}

TEST(ConfigFile, AMissingFileIsNoFileOnlyWhereThatIsAllowed) {
  TempFolder folder;
  const std::string path = folder / "nowhere/config.toml";
  auto [none, none_error] = ReadConfigFile(path, true);
  ASSERT_FALSE(none_error) << none_error.Text();
  EXPECT_EQ(none->path, path);
  EXPECT_FALSE(none->api_key || none->api_host || none->tunnel_host || none->inspect);
  EXPECT_TRUE(none->tunnels.empty());

  auto [file, error] = ReadConfigFile(path, false);
  EXPECT_FALSE(file.has_value());
  EXPECT_EQ(error.Text(), path + ": cannot open: No such file or directory");

  // No HOME and no PRAVELLIX_CONFIG: no place for a file.
  auto [no_place, no_place_error] = ReadConfigFile("", true);
  EXPECT_FALSE(no_place_error);
  auto [needed, needed_error] = ReadConfigFile("", false);
  EXPECT_EQ(needed_error.Text(), "no config file: neither PRAVELLIX_CONFIG nor HOME is set");
}

TEST(ConfigFile, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  TempFolder folder;
  const std::string directory = folder / "config.toml";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  auto [a, directory_error] = ReadConfigFile(directory, true);
  EXPECT_EQ(directory_error.Text(), directory + ": not a regular file");

  // A FIFO with no writer would hold a blocking open forever.
  const std::string fifo = folder / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [b, fifo_error] = ReadConfigFile(fifo, true);
  EXPECT_EQ(fifo_error.Text(), fifo + ": not a regular file");
}

TEST(ConfigFile, AtMostOneMebibyteIsRead) {
  TempFolder folder;
  const std::string path = folder / "config.toml";
  // Comment lines up to exactly the limit.
  std::string text;
  const std::string line = "#" + std::string(1022, 'x') + "\n";
  while (text.size() < kMaxConfigBytes) text += line;
  text.resize(kMaxConfigBytes - 1);
  text += "\n";
  WriteFile(path, text, 0600);
  auto [file, error] = ReadConfigFile(path, false);
  EXPECT_FALSE(error) << error.Text();

  WriteFile(path, text + "\n", 0600);
  auto [too_large, too_large_error] = ReadConfigFile(path, false);
  EXPECT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large_error.Text(), path + ": file too large (more than 1048576 bytes)");
}

TEST(ConfigFile, ContentsErrorsNameTheFileAndTheLine) {
  TempFolder folder;
  const std::string path = folder / "config.toml";
  WriteFile(path, "api_key = \"k\"\n\n[tunnels.web]\nprojetc = 1\n", 0600);
  auto [file, error] = ReadConfigFile(path, true);
  EXPECT_EQ(error.Text(),
            path + ":4: unknown key \"projetc\" in tunnel \"web\" (a tunnel's keys are project and local)");
}

}  // namespace
}  // namespace pravellix::config
