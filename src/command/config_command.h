// `pravellix config check` and `pravellix config add-key`: the config file, checked and shown, or
// given the account key.
#pragma once

#include <string>
#include <vector>

namespace pravellix::command {

inline constexpr const char* kConfigUsage = "usage: pravellix config check | config add-key";

// `words`: the positional arguments after "config".
//   check    reads the config file (config/config_path.h) and prints what it holds on standard
//            output, one line a setting and one a tunnel, the key masked, and which settings the
//            environment overrides; exit status 0.
//   add-key  reads one line from standard input (not echoed when it is a terminal) and stores it
//            as the file's api_key (config::SaveKey); prints "Key saved to PATH"; exit status 0.
// An error is one line on standard error ("PATH:LINE: what is wrong") and exit status 2; nothing
// is written then. No word, another word or more words: the usage line on standard error, exit
// status 2.
int RunConfigCommand(const std::vector<std::string>& words);

}  // namespace pravellix::command
