// The `config` command through the real executable: its words reach it after the options, its
// lines and exit statuses are those of the command, and no line carries a timestamp.
#include <gtest/gtest.h>

#include <string>

#include "run_process.h"
#include "temp_folder.h"

namespace pravellix {
namespace {

using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;
using testing_support::RunProcess;

const std::string kProgram = PRAVELLIX_BINARY_DIR "/pravellix";

class ConfigExecutableTest : public ::testing::Test {
 protected:
  testing_support::ProcessResult RunConfig(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv,
                      {"PRAVELLIX_CONFIG=" + path_, "PRAVELLIX_API_KEY=", "PRAVELLIX_API_HOST=",
                       "PRAVELLIX_TUNNEL_HOST=", "PRAVELLIX_INSPECT="},
                      std::chrono::seconds(20), input);
  }

  TempFolder folder_;
  const std::string path_ = folder_ / "config.toml";
};

TEST_F(ConfigExecutableTest, AddKeyThenCheck) {
  WriteFile(path_, "[tunnels.web]\nproject = 1\nlocal = \"127.0.0.1:3000\"\n", 0600);
  auto saved = RunConfig({"config", "add-key"}, "0123456789abcdef-wxyz\n");
  EXPECT_EQ(saved.exit_status, 0);
  EXPECT_EQ(saved.out, "Key saved to " + path_ + "\n");
  EXPECT_EQ(saved.err, "");
  EXPECT_EQ(ReadFile(path_),
            "api_key = \"0123456789abcdef-wxyz\"\n[tunnels.web]\nproject = 1\nlocal = \"127.0.0.1:3000\"\n");

  auto checked = RunConfig({"-project", "5", "config", "check"});
  EXPECT_EQ(checked.exit_status, 0);
  EXPECT_EQ(checked.out,
            "config file: " + path_ + "\napi_key: ****wxyz\ntunnel web: project 1, local 127.0.0.1:3000\n");
  EXPECT_EQ(checked.err, "");
}

TEST_F(ConfigExecutableTest, ErrorsAreOneLineWithStatusTwo) {
  WriteFile(path_, "[tunnels.web]\nproject = 1\n[tunnels.api]\nproject = 1\n", 0600);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config", "check"},
       path_ + ":4: tunnel \"api\" has project 1, as tunnel \"web\" has: one tunnel per project\n"},
      {{"config", "add-key"},
       path_ + ":4: tunnel \"api\" has project 1, as tunnel \"web\" has: one tunnel per project\n"},
      {{"config"}, "usage: pravellix config check | config add-key\n"},
      {{"config", "show"}, "usage: pravellix config check | config add-key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunConfig(c.args, "secret-key\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace pravellix
