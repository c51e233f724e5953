// The front end: scans the options, picks the command by the first positional argument and runs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "common/error.h"
#include "config/config_file.h"

namespace pravellix::cli {

// The commands the front end can hand over to. Each returns an error for logErrorOrDie.
struct Commands {
  // Given the options with the config file's key and settings applied (a missing file changes
  // nothing).
  std::function<Error(const Options&)> tunnel;
  std::function<Error()> install;
  std::function<Error()> chrome_native_host;
  // Given the options as scanned and the config file, which must exist; returns the exit status.
  std::function<int(const Options&, config::ConfigFile)> up;
  // Given the words after "config"; returns the exit status.
  std::function<int(const std::vector<std::string>&)> config;
};

// Runs the program with `argv` (program path first) and returns its exit status: 0 when the
// command returned without error or no command matched, 2 for option errors, help, a missing
// command word and a config file that cannot be used (one line says why); `up` and `config` return
// their own. Fatal errors of a command end the process with status 1 through logErrorOrDie.
int RunCommandLine(const std::vector<std::string>& argv, const Commands& commands,
                   const std::string& default_api_key);

}  // namespace pravellix::cli
