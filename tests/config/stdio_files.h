// Runs a function with standard input read from given bytes and standard output and error written
// to files, for commands that use the process's own descriptors 0, 1 and 2.
#pragma once

#include <functional>
#include <string>

namespace pravellix::testing {

struct StdioResult {
  int status = -1;
  std::string out;
  std::string err;
};

// `run` with descriptor 0 reading `input` and descriptors 1 and 2 going to files; all three are
// put back before this returns.
StdioResult WithStdio(const std::string& input, const std::function<int()>& run);

}  // namespace pravellix::testing
