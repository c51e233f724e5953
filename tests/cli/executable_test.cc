// The real executable: exit statuses and the texts on its two output streams.
#include <gtest/gtest.h>

#include "run_process.h"

namespace pravellix {
namespace {

using testing_support::RunProcess;

const std::string kProgram = PRAVELLIX_BINARY_DIR "/pravellix";

std::string Usage() {
  return "Usage of " + kProgram +
         ":\n"
         "  -api-key string\n"
         "    \tThe api key for your account (default \"zqv\")\n"
         "  -project int\n"
         "    \tThe id of the project you want to tunnel\n";
}

struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;  // exact standard error
};

TEST(Executable, OptionErrorsHelpAndUnknownCommands) {
  const std::vector<Case> cases = {
      {{"-h"}, 2, Usage()},
      {{"-help"}, 2, Usage()},
      {{}, 2, Usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-project", "abc", "tunnel"}, 2, "invalid value \"abc\" for flag -project: parse error\n" + Usage()},
      {{"-project"}, 2, "flag needs an argument: -project\n" + Usage()},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + Usage()},
      {{"Chrome"}, 0, ""},
      {{"chrom"}, 0, ""},
      {{"tunnels"}, 0, ""},
      {{"Install"}, 0, ""},
      {{"-project", "5", "other", "words"}, 0, ""},
      {{"-project", "0x1F", "other"}, 0, ""},
      {{"-project", "-010", "other"}, 0, ""},
      {{"-project", "0b11", "other"}, 2, "invalid value \"0b11\" for flag -project: parse error\n" + Usage()},
      {{"-project", "0o17", "other"}, 2, "invalid value \"0o17\" for flag -project: parse error\n" + Usage()},
      {{"-project=1_0", "other"}, 2, "invalid value \"1_0\" for flag -project: parse error\n" + Usage()},
      {{"-project", "0x_1f", "other"},
       2,
       "invalid value \"0x_1f\" for flag -project: parse error\n" + Usage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace pravellix
