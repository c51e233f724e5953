#include "cli/dispatch.h"

#include "cli/fatal.h"
#include "cli/file_settings.h"
#include "config/config_path.h"
#include "common/environment.h"
#include "common/output.h"
#include "common/private_memory.h"

#include <optional>

namespace pravellix::cli {

namespace {

// Reads the config file for `tunnel` (`missing_ok`: a missing file is an empty one) and `up`. A
// file that cannot be used is reported in one line.
std::optional<config::ConfigFile> ReadConfigOrSay(bool missing_ok) {
  auto [file, error] = config::ReadConfigFile(config::ConfigPath(), missing_ok);
  if (error) {
    WriteAll(2, error.Text() + "\n");
    return std::nullopt;
  }
  // A key from the file stays in memory as one from the user would.
  if (file->api_key) KeepMemoryPrivate();
  UseFileSettings(*file);
  return file;
}

}  // namespace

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
    if (!commands.tunnel) return 0;
    std::optional<config::ConfigFile> file = ReadConfigOrSay(/*missing_ok=*/true);
    if (!file) return 2;
    Options with_file = options;
    with_file.api_key = EffectiveApiKey(options, *file);
    logErrorOrDie(commands.tunnel(with_file));
  } else if (command == "install") {
    if (commands.install) logErrorOrDie(commands.install());
  } else if (command.compare(0, 6, "chrome") == 0) {
    KeepMemoryPrivate();  // the extension's messages carry account keys
    if (commands.chrome_native_host) logErrorOrDie(commands.chrome_native_host());
  } else if (command == "up") {
    if (!commands.up) return 0;
    std::optional<config::ConfigFile> file = ReadConfigOrSay(/*missing_ok=*/false);
    if (!file) return 2;
    return commands.up(options, std::move(*file));
  } else if (command == "config") {
    if (commands.config) {
      return commands.config(std::vector<std::string>(options.positional.begin() + 1, options.positional.end()));
    }
  }
  return 0;
}

}  // namespace pravellix::cli
