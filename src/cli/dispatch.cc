#include "cli/dispatch.h"

#include "cli/fatal.h"
#include "common/environment.h"
#include "common/output.h"
#include "common/private_memory.h"

#include <optional>

namespace pravellix::cli {

int RunCommandLine(const std::vector<std::string>& argv, const Commands& commands,
                   const std::string& default_api_key) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  const std::optional<std::string> environment_key = environment::Value(environment::kApiKey);
  ScanResult scanned = ScanOptions(args, program, default_api_key, environment_key);
  if (!scanned.options) {
    WriteAll(2, scanned.error_output);
    return 2;
  }
  const Options& options = *scanned.options;
  // A key of the user's (from the option or the environment, which stays in memory either way):
  // no core file and no other process of the user's may read it out of this one.
  if (options.api_key_from_user || (environment_key && !environment_key->empty())) KeepMemoryPrivate();
  if (options.positional.empty()) {
    WriteAll(2, UsageText(program, default_api_key));
    return 2;
  }

  const std::string& command = options.positional[0];
  if (command == "tunnel") {
    if (commands.tunnel) logErrorOrDie(commands.tunnel(options));
  } else if (command == "install") {
    if (commands.install) logErrorOrDie(commands.install());
  } else if (command.compare(0, 6, "chrome") == 0) {
    KeepMemoryPrivate();  // the extension's messages carry account keys
    if (commands.chrome_native_host) logErrorOrDie(commands.chrome_native_host());
  }
  return 0;
}

}  // namespace pravellix::cli
