// The `config` command in this process: what `check` prints, what `add-key` stores, and the
// one-line errors with status 2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "command/config_command.h"
#include "common/environment.h"
#include "config/config_file.h"
#include "stdio_files.h"
#include "support/scoped_env.h"
#include "temp_folder.h"

namespace pravellix::command {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::WithStdio;
using testing::WriteFile;

constexpr const char* kKey = "0123456789abcdef-secret-cdef";

const std::string kFullFile = std::string("api_key = \"") + kKey +
                              "\"\n"
                              "api_host = \"api.example.com:443\"\n"
                              "tunnel_host = \"tls://tunnel.example.com\"\n"
                              "inspect = \"127.0.0.1:4040\"\n"
                              "[tunnels.web]\nproject = 1\nlocal = \"127.0.0.1:3000\"\n"
                              "[tunnels.api]\nproject = 2\n";

// Points PRAVELLIX_CONFIG at a file of its folder; the settings' variables start unset.
class ConfigCommandTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  const std::string path_ = folder_ / "config.toml";
  ScopedEnv config_{environment::kConfig, folder_ / "config.toml"};
  ScopedEnv key_{environment::kApiKey, std::nullopt};
  ScopedEnv api_host_{environment::kApiHost, std::nullopt};
  ScopedEnv tunnel_host_{environment::kTunnelHost, std::nullopt};
  ScopedEnv inspect_{environment::kInspect, std::nullopt};
};

testing::StdioResult RunConfig(const std::vector<std::string>& words, const std::string& input = "") {
  return WithStdio(input, [&] { return RunConfigCommand(words); });
}

TEST_F(ConfigCommandTest, CheckPrintsEachSettingAndTunnelWithTheKeyMasked) {
  WriteFile(path_, kFullFile, 0600);
  auto r = RunConfig({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "config file: " + path_ +
                       "\n"
                       "api_key: ****cdef\n"
                       "api_host: api.example.com:443\n"
                       "tunnel_host: tls://tunnel.example.com\n"
                       "inspect: 127.0.0.1:4040\n"
                       "tunnel web: project 1, local 127.0.0.1:3000\n"
                       "tunnel api: project 2, the local forwarding proxy\n");
}

TEST_F(ConfigCommandTest, CheckSaysWhichSettingsTheEnvironmentOverrides) {
  WriteFile(path_, kFullFile, 0600);
  ScopedEnv key(environment::kApiKey, "another-key-from-the-environment");
  ScopedEnv api_host(environment::kApiHost, "api.example.com:443");  // the same: nothing to say
  ScopedEnv tunnel_host(environment::kTunnelHost, "tls://127.0.0.1:8080");
  ScopedEnv inspect(environment::kInspect, "");  // empty counts as unset
  auto r = RunConfig({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "config file: " + path_ +
          "\n"
          "api_key: ****cdef (PRAVELLIX_API_KEY is set and wins)\n"
          "api_host: api.example.com:443\n"
          "tunnel_host: tls://tunnel.example.com (PRAVELLIX_TUNNEL_HOST=\"tls://127.0.0.1:8080\" wins)\n"
          "inspect: 127.0.0.1:4040\n"
          "tunnel web: project 1, local 127.0.0.1:3000\n"
          "tunnel api: project 2, the local forwarding proxy\n");
  EXPECT_EQ(r.out.find("another-key"), std::string::npos);
}

TEST_F(ConfigCommandTest, CheckOfAFileWithoutSettingsSaysSo) {
  WriteFile(path_, "# empty for now\n", 0600);
  auto r = RunConfig({"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "config file: " + path_ + "\nno tunnels\n");
}

TEST_F(ConfigCommandTest, CheckRefusesAMissingABadOrAnOpenFileInOneLine) {
  const struct {
    std::string name;
    std::optional<std::string> text;
    mode_t mode;
    std::string err;
  } cases[] = {
      {"missing", std::nullopt, 0, path_ + ": cannot open: No such file or directory\n"},
      {"bad", "[tunnels.web]\nproject = \"one\"\n", 0600,
       path_ + ":2: project in tunnel \"web\" must be an integer, not a string\n"},
      {"others may read it", kFullFile, 0640,
       path_ + ": mode 0640 lets other users reach the file, which holds the account key: run chmod 600 " +
           path_ + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    if (c.text) WriteFile(path_, *c.text, c.mode);
    auto r = RunConfig({"check"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ConfigCommandTest, AnyOtherWordsGiveTheUsageLine) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"chek"}, {"Check"}, {"check", "extra"}, {"add-key", "KEY"}, {""}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto r = RunConfig(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: pravellix config check | config add-key\n");
  }
}

TEST_F(ConfigCommandTest, AddKeyStoresTheLineFromStandardInput) {
  WriteFile(path_, "# mine\n[tunnels.web]\nproject = 1\n", 0600);
  auto r = RunConfig({"add-key"}, std::string("  ") + kKey + " \r\nnext line\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Key saved to " + path_ + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(path_), std::string("api_key = \"") + kKey + "\"\n# mine\n[tunnels.web]\nproject = 1\n");

  // Without a file: one is made, readable by its owner alone.
  ::unlink(path_.c_str());
  r = RunConfig({"add-key"}, "short-key");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(path_), "api_key = \"short-key\"\n");
  EXPECT_EQ(ModeOf(path_), 0600u);
  auto check = RunConfig({"check"});
  EXPECT_EQ(check.out, "config file: " + path_ + "\napi_key: ****\nno tunnels\n");
}

TEST_F(ConfigCommandTest, AddKeyRefusesWithoutWritingAndNeverShowsTheKey) {
  const struct {
    std::string name;
    std::optional<std::string> file;
    mode_t mode;
    std::string input;
    std::string err;
  } cases[] = {
      {"nothing on standard input", std::nullopt, 0, "", "the key is empty\n"},
      {"a blank line", std::nullopt, 0, " \t \n", "the key is empty\n"},
      {"a control character", std::nullopt, 0, "secret\x1b[2Jkey\n", "the key holds a control character\n"},
      {"a line too long", std::nullopt, 0, "secret" + std::string(5000, 'k'),
       "the key is longer than 4096 bytes\n"},
      {"a file others may read", "# x\n", 0644, "secret-key\n",
       path_ + ": mode 0644 lets other users reach the file, which holds the account key: run chmod 600 " +
           path_ + "\n"},
      {"a file that does not read", "api_key = \"old\"\ntunels.web.project = 1\n", 0600, "secret-key\n",
       path_ +
           ":2: unknown key \"tunels\" (the keys are api_key, api_host, tunnel_host, inspect and tunnels)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    if (c.file) WriteFile(path_, *c.file, c.mode);
    auto r = RunConfig({"add-key"}, c.input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
    if (c.file) {
      EXPECT_EQ(ReadFile(path_), *c.file);
      EXPECT_EQ(ModeOf(path_), c.mode);
    } else {
      EXPECT_EQ(::access(path_.c_str(), F_OK), -1);
    }
  }
}

}  // namespace
}  // namespace pravellix::command
