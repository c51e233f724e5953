// The manifest installer against a temporary home directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/install_manifest.h"
#include "child_process.h"
#include "support/read_file.h"

namespace pravellix::browser {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kDirs = {
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/google-chrome-unstable",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Google/Chromium",
    ".config/chromium",
    "Library/Application Support/Chromium",
};

using pravellix::testing::ReadFile;

std::string ExpectedManifest(const std::string& escaped_path) {
  return "{\n"
         "  \"name\": \"io.pravellix.client\",\n"
         "  \"description\": \"Pravellix Client\",\n"
         "  \"path\": \"" +
         escaped_path +
         "\",\n"
         "  \"type\": \"stdio\",\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://hcepbnjdkgaolmfiphcabkendgojlmpa/\",\n"
         "    \"chrome-extension://mkdlaoepgnhicbfjkalopmdhgcenbjif/\"\n"
         "  ]\n"
         "}";
}

// A temporary home directory in $HOME (and a $USER) for the length of one test.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pravellix-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    Save("HOME", saved_home_);
    Save("USER", saved_user_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    Restore("HOME", saved_home_);
    Restore("USER", saved_user_);
    fs::remove_all(home_);
  }

  fs::path Manifest(const std::string& dir) const {
    return home_ / dir / "NativeMessagingHosts" / "io.pravellix.client.json";
  }
  Error Install(const std::string& program = "/opt/pravellix/bin/pravellix") {
    return InstallChromeManifest(program, [this](std::string_view line) { log_.emplace_back(line); });
  }
  // The log lines without their date and time prefix.
  std::vector<std::string> LoggedTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : log_) texts.push_back(line.size() > 20 ? line.substr(20) : line);
    return texts;
  }

  fs::path home_;
  std::vector<std::string> log_;

 private:
  static void Save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saved_home_, saved_user_;
  mode_t old_umask_ = 022;
};

TEST_F(Installer, NoBrowserDirectoryInstallsNothing) {
  fs::create_directories(home_ / ".config");
  EXPECT_EQ(Install(), Error("Chrome manifest was not installed"));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(home_), {}), 1);
}

// Every subset below is written in table order, one file and one log line per directory; a missing
// host directory is created.
TEST_F(Installer, WritesIntoEachExistingBrowserDirectoryInOrder) {
  const std::vector<std::vector<size_t>> subsets = {{3}, {0, 2, 4}, {5}, {0, 1, 2, 3, 4, 5, 6}};
  for (const auto& subset : subsets) {
    SCOPED_TRACE(::testing::PrintToString(subset));
    fs::remove_all(home_);
    fs::create_directories(home_);
    log_.clear();
    std::vector<std::string> expected_log;
    for (size_t i : subset) {
      fs::create_directories(home_ / kDirs[i]);
      if (i == 0) fs::create_directories(home_ / kDirs[i] / "NativeMessagingHosts");
      expected_log.push_back(Manifest(kDirs[i]).string() + "\n");
    }
    ASSERT_FALSE(Install());
    EXPECT_EQ(LoggedTexts(), expected_log);
    for (size_t i = 0; i < kDirs.size(); ++i) {
      bool wanted = std::find(subset.begin(), subset.end(), i) != subset.end();
      EXPECT_EQ(fs::exists(Manifest(kDirs[i])), wanted) << kDirs[i];
      if (!wanted) continue;
      EXPECT_EQ(ReadFile(Manifest(kDirs[i])), ExpectedManifest("/opt/pravellix/bin/pravellix"));
      EXPECT_EQ(fs::status(Manifest(kDirs[i])).permissions(),
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec);
    }
  }
}

TEST_F(Installer, ExistingManifestIsReplacedAndKeepsItsMode) {
  fs::create_directories(home_ / kDirs[1] / "NativeMessagingHosts");
  const fs::path file = Manifest(kDirs[1]);
  std::ofstream(file) << std::string(1000, 'o');
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(Install());
  EXPECT_EQ(ReadFile(file), ExpectedManifest("/opt/pravellix/bin/pravellix"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A first word with a slash in it is taken as written (made absolute, cleaned, links left alone);
// a bare name was found through the command search path, so the running executable's own path is
// the only one known to exist.
TEST_F(Installer, ProgramPathIsCleanedMadeAbsoluteAndHtmlEscaped) {
  fs::create_directories(home_ / kDirs[0]);
  const std::string cwd = fs::current_path().string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string program, in_manifest;
  };
  const std::vector<Case> cases = {
      {"/opt//x/./y/../pravellix", "/opt/x/pravellix"},
      {"/../pravellix", "/pravellix"},
      {"./bin/../pravellix", cwd + "/pravellix"},
      {"bin/pravellix", cwd + "/bin/pravellix"},
      {"pravellix", self},
      {"", self},
      {"/o&p+t/\"q'<r>\\s", "/o&amp;p&#43;t/&#34;q&#39;&lt;r&gt;\\s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_FALSE(Install(c.program));
    EXPECT_EQ(ReadFile(Manifest(kDirs[0])), ExpectedManifest(c.in_manifest));
  }
}

// A symbolic link planted where the manifest goes is not followed: the write fails with the open's
// error and the link's target, existing or not, is left as it was.
TEST_F(Installer, SymlinkAtTheManifestPathIsNotWrittenThrough) {
  struct Case {
    std::string name;
    bool target_exists;
  };
  const std::vector<Case> cases = {{"to an existing file", true}, {"dangling", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_ / kDirs[0] / "NativeMessagingHosts");
    fs::create_directories(home_ / kDirs[2]);
    fs::create_directories(home_ / "elsewhere");
    const fs::path target = home_ / "elsewhere" / "victim";
    if (c.target_exists) std::ofstream(target) << "keep me";
    fs::create_symlink(target, Manifest(kDirs[0]));
    log_.clear();

    Error err = Install();
    EXPECT_EQ(err.Text(), "open " + Manifest(kDirs[0]).string() + ": Too many levels of symbolic links");
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(fs::is_symlink(Manifest(kDirs[0])));
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(ReadFile(target), "keep me");
    }
    EXPECT_FALSE(fs::exists(Manifest(kDirs[2])));
  }
}

// A browser directory that is a regular file counts as existing; the write below it fails, that
// error comes back, and later directories are not visited.
TEST_F(Installer, BrowserDirectoryThatIsAFileStopsTheInstallation) {
  fs::create_directories(home_ / ".config");
  std::ofstream(home_ / kDirs[1]) << "a file";
  fs::create_directories(home_ / kDirs[5]);
  Error err = Install();
  EXPECT_EQ(err, Error("open " + Manifest(kDirs[1]).string() + ": Not a directory"));
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(fs::exists(home_ / kDirs[5] / "NativeMessagingHosts"));
}

TEST_F(Installer, MissingUserOrHomeFailsBeforeWritingAnything) {
  fs::create_directories(home_ / kDirs[0]);
  const std::vector<std::pair<const char*, const char*>> unset = {
      {"HOME", nullptr}, {"HOME", ""}, {"USER", nullptr}, {"USER", ""}};
  for (const auto& [name, value] : unset) {
    SCOPED_TRACE(std::string(name) + (value ? "=" : " unset"));
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
    Error err = Install();
    EXPECT_TRUE(err);
    EXPECT_NE(err.Text().find(std::string("$") + name), std::string::npos) << err.Text();
    EXPECT_FALSE(fs::exists(home_ / kDirs[0] / "NativeMessagingHosts"));
  }
}

// The install command of the real executable, invoked by a relative path from another directory.
TEST_F(Installer, CommandWritesTheInvokedPathAndFailsWithStatusOne) {
  using browser_test::ChildOptions;
  using browser_test::RunToEnd;
  const std::string bin = PRAVELLIX_BINARY_DIR;
  const ChildOptions run{
      {"../../pravellix", "install"}, {"HOME=" + home_.string(), "USER=tester"}, {}, bin + "/tests/browser"};
  auto none = RunToEnd(run, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  ASSERT_EQ(none.err.size(), 20 + std::string("Chrome manifest was not installed\n").size()) << none.err;
  EXPECT_EQ(none.err.substr(20), "Chrome manifest was not installed\n");

  fs::create_directories(home_ / kDirs[6]);
  auto one = RunToEnd(run, "");
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err.substr(std::min<size_t>(20, one.err.size())), Manifest(kDirs[6]).string() + "\n");
  EXPECT_EQ(ReadFile(Manifest(kDirs[6])),
            ExpectedManifest(fs::weakly_canonical(bin + "/pravellix").string()));

  auto no_home = RunToEnd({run.argv, {"USER=tester"}, {"HOME"}, run.cwd}, "");
  EXPECT_EQ(no_home.status, 1);
  EXPECT_NE(no_home.err.find("$HOME"), std::string::npos) << no_home.err;
}

// The install command of the real executable started the way a shell starts it from the command
// search path: the first word is the bare name, and the manifest must name a file that exists.
TEST_F(Installer, CommandFoundThroughTheSearchPathWritesTheExecutablesRealPath) {
  using browser_test::ChildOptions;
  using browser_test::RunToEnd;
  const fs::path real = fs::canonical(PRAVELLIX_BINARY_DIR "/pravellix");
  struct Case {
    std::string name;
    bool own_file;  // the search path holds the executable itself, else a symbolic link to it
  };
  const std::vector<Case> cases = {{"symbolic link on the search path", false},
                                   {"the executable itself on the search path", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    const fs::path bin = home_ / "bin";
    const fs::path work = home_ / "work";
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::create_directories(home_ / kDirs[0]);
    if (c.own_file) {
      // A second name for the same file where possible; the executable is large to copy.
      std::error_code link_error;
      fs::create_hard_link(real, bin / "pravellix", link_error);
      if (link_error) fs::copy_file(real, bin / "pravellix");
    } else {
      fs::create_symlink(real, bin / "pravellix");
    }
    const fs::path expected = c.own_file ? fs::canonical(bin / "pravellix") : real;

    auto run = RunToEnd({{"/bin/sh", "-c", "exec pravellix install"},
                         {"HOME=" + home_.string(), "USER=tester", "PATH=" + bin.string() + ":/usr/bin:/bin"},
                         {},
                         work.string()},
                        "");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.substr(std::min<size_t>(20, run.err.size())), Manifest(kDirs[0]).string() + "\n");
    EXPECT_EQ(ReadFile(Manifest(kDirs[0])), ExpectedManifest(expected.string()));
    EXPECT_TRUE(fs::exists(expected));
  }
}

}  // namespace
}  // namespace pravellix::browser
