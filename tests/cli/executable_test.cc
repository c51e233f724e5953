// The real executable: exit statuses and the texts on its two output streams.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>
#include <regex>
#include <string>
#include <unistd.h>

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

// A fatal error is one line: the local date and time of the failure as "YYYY/MM/DD HH:MM:SS", a
// blank and the error's text. The time zone given is five and a half hours east of UTC, so a line
// in UTC, or one whose fields are mixed up, is told apart from the local time.
TEST(Executable, FatalLineCarriesTheLocalDateAndTimeOfTheFailure) {
  char home_template[] = "/tmp/pravellix-cli-fatal-XXXXXX";
  ASSERT_NE(::mkdtemp(home_template), nullptr);
  const std::string home = home_template;  // no browser directory: install fails
  constexpr std::time_t kZoneOffset = 5 * 3600 + 30 * 60;
  const std::time_t before = std::time(nullptr);
  auto r = RunProcess({kProgram, "install"}, {"HOME=" + home, "USER=tester", "TZ=XYZ-5:30"});
  const std::time_t after = std::time(nullptr);
  ::rmdir(home.c_str());

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  std::smatch m;
  const std::regex line(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) Chrome manifest was not installed\n$)");
  ASSERT_TRUE(std::regex_match(r.err, m, line)) << r.err;
  std::tm fields{};
  fields.tm_year = std::stoi(m[1]) - 1900;
  fields.tm_mon = std::stoi(m[2]) - 1;
  fields.tm_mday = std::stoi(m[3]);
  fields.tm_hour = std::stoi(m[4]);
  fields.tm_min = std::stoi(m[5]);
  fields.tm_sec = std::stoi(m[6]);
  // The wall-clock time read as if it were UTC, less the zone's offset: the moment it names.
  const std::time_t named = ::timegm(&fields) - kZoneOffset;
  EXPECT_GE(named, before - 1) << r.err;
  EXPECT_LE(named, after + 1) << r.err;
}

}  // namespace
}  // namespace pravellix
