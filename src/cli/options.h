// The command line: single-dash options in the style users of Go tools know ("-project 7",
// "-project=7", "--project 7"), followed by the command word and its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pravellix::cli {

struct Options {
  std::string api_key;
  // The key came from -api-key or the environment (not the built-in default): the process holds a
  // secret of the user's.
  bool api_key_from_user = false;
  int32_t project = 0;
  std::vector<std::string> positional;  // the command word first
};

// The outcome of scanning: either options to run with, or a text for standard error and the exit
// status 2 (option errors and help requests).
struct ScanResult {
  std::optional<Options> options;
  std::string error_output;  // set when `options` is empty
};

// Scans `args` (without the program name). `program` is the path the program was invoked by,
// as the usage text shows it; `default_api_key` is the configured default of -api-key, which the
// usage text shows. `environment_api_key` (the value of PRAVELLIX_API_KEY; empty counts as unset)
// takes the default's place when -api-key is not given, so that the key need not appear in the
// process list.
ScanResult ScanOptions(const std::vector<std::string>& args, const std::string& program,
                       const std::string& default_api_key,
                       const std::optional<std::string>& environment_api_key = std::nullopt);

// The usage text, ending in a line feed.
std::string UsageText(const std::string& program, const std::string& default_api_key);

// Reads a signed 64-bit integer as -project takes it: an optional "+" or "-", then decimal digits,
// "0x" or "0X" and hexadecimal digits, or "0" and octal digits. Nothing else is accepted (no other
// base prefix, no digit separators, no white space). Returns the value, or the reason it was
// refused: "parse error" or "value out of range".
struct IntParse {
  int64_t value = 0;
  std::string error;
};
IntParse ParseInteger(const std::string& text);

}  // namespace pravellix::cli
