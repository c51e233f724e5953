/*
 * Carries out the two config subcommands and turns each outcome into an exit status.
 * RunConfigCommand picks Check, which reads, describes and prints the file, or AddKey, which
 * validates the file, reads a key and saves it. Each failure leaves through Fail, and standard
 * output is written only after the work has succeeded, so a failed run leaves it empty.
 */
#include "command/config_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "command/key_input.h"
#include "common/environment.h"
#include "common/go_quote.h"
#include "common/output.h"
#include "config/config_file.h"
#include "config/config_key.h"
#include "config/config_path.h"

namespace pravellix::command {
namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusError = 2;
constexpr const char* kKeyPrompt = "API key: ";

int Fail(const std::string& line) {
  WriteAll(2, line + "\n");
  return kStatusError;
}

// The environment's value of `variable` when it is set, not empty and not what the file says:
// the value that runs instead of the file's.
std::optional<std::string> Override(const char* variable, const std::string& file_value) {
  std::optional<std::string> value = environment::Value(variable);
  if (!value || value->empty() || *value == file_value) return std::nullopt;
  return value;
}

// "name: value", and which variable wins over it.
std::string SettingLine(std::string_view name, const std::string& shown, const char* variable,
                        const std::string& file_value, bool secret) {
  std::string line = fmt::format("{}: {}", name, shown);
  if (auto other = Override(variable, file_value)) {
    // A secret's override is named without its value, which would print the key in clear.
    // Otherwise, a file value of one and an environment value of two for api_host give: api_host:
    // one (PRAVELLIX_API_HOST="two" wins).
    line += secret ? fmt::format(" ({} is set and wins)", variable)
                   : fmt::format(" ({}={} wins)", variable, GoQuote(*other));
  }
  return line;
}

std::string Describe(const config::ConfigFile& file) {
  std::string out = fmt::format("config file: {}\n", file.path);
  if (file.api_key) {
    // The unmasked key goes along only for the comparison with the environment; the masked one is
    // what gets printed.
    out += SettingLine("api_key", config::MaskKey(*file.api_key), environment::kApiKey, *file.api_key, true) +
           "\n";
  }
  const struct {
    const char* name;
    const std::optional<std::string>& value;
    const char* variable;
  } plain[] = {
      {"api_host", file.api_host, environment::kApiHost},
      {"tunnel_host", file.tunnel_host, environment::kTunnelHost},
      {"inspect", file.inspect, environment::kInspect},
  };
  for (const auto& setting : plain) {
    // A setting the file lacks gets no line, even when the environment sets it.
    if (setting.value) {
      out += SettingLine(setting.name, *setting.value, setting.variable, *setting.value, false) + "\n";
    }
  }
  for (const auto& tunnel : file.tunnels) {
    out += fmt::format(
        "tunnel {}: project {}, {}\n", tunnel.name, tunnel.project,
        tunnel.local.empty() ? std::string("the local forwarding proxy") : "local " + tunnel.local);
  }
  if (file.tunnels.empty()) out += "no tunnels\n";
  return out;
}

int Check() {
  // Here a missing file is an error, whereas AddKey accepts one, so that a first key can be saved.
  auto [file, error] = config::ReadConfigFile(config::ConfigPath(), /*missing_ok=*/false);
  if (error) return Fail(error.Text());
  WriteAll(1, Describe(*file));
  return kStatusOk;
}

int AddKey() {
  const std::string path = config::ConfigPath();
  if (path.empty()) return Fail(config::kNoConfigPath);
  // A file that would be refused is refused before the key is asked for; SaveKey checks it again.
  auto [file, check_error] = config::ReadConfigFile(path, /*missing_ok=*/true);
  if (check_error) return Fail(check_error.Text());
  auto [key, read_error] = ReadKeyLine(STDIN_FILENO, kKeyPrompt);
  if (read_error) return Fail(read_error.Text());
  if (Error error = config::SaveKey(path, key)) return Fail(error.Text());
  WriteAll(1, fmt::format("Key saved to {}\n", path));
  return kStatusOk;
}

}  // namespace

int RunConfigCommand(const std::vector<std::string>& words) {
  // The size test comes first because words may be empty, and then words[0] must not be read.
  if (words.size() == 1 && words[0] == "check") return Check();
  if (words.size() == 1 && words[0] == "add-key") return AddKey();
  return Fail(kConfigUsage);
}

}  // namespace pravellix::command
