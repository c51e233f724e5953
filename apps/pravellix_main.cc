// The tunnel client's executable: wires the commands to the front end.
#include <string>
#include <unistd.h>
#include <vector>

#include "build_settings.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  pravellix::cli::Commands commands;
  int status = pravellix::cli::RunCommandLine(args, commands, pravellix::build::kDefaultApiKey);
  // Output is never buffered, so nothing is lost by leaving at once; background threads blocked
  // in web requests must not hold the exit.
  ::_exit(status);
}
