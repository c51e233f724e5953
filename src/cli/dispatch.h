// The front end: scans the options, picks the command by the first positional argument and runs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/error.h"

namespace pravellix::cli {

// The commands the front end can hand over to. Each returns an error for logErrorOrDie.
struct Commands {
  std::function<Error(const Options&)> tunnel;
  std::function<Error()> install;
  std::function<Error()> chrome_native_host;
};

// Runs the program with `argv` (program path first) and returns its exit status: 0 when the
// command returned without error or no command matched, 2 for option errors, help and a missing
// command word. Fatal errors of a command end the process with status 1 through logErrorOrDie.
int RunCommandLine(const std::vector<std::string>& argv, const Commands& commands,
                   const std::string& default_api_key);

}  // namespace pravellix::cli
