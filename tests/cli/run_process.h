// Runs an executable with arguments and an environment, collects its standard output and standard
// error, and kills it when it outlives its time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pravellix::testing_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `extra_env` entries ("NAME=value") are added to the test's environment, replacing its own of the
// same name.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20),
                         const std::string& stdin_bytes = {});

}  // namespace pravellix::testing_support
