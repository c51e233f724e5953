// The account key in the config file: how it is shown, what a key may hold, and the one edit the
// program makes to the file (`pravellix config add-key`).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pravellix::config {

// The key as the program shows it: "****" and, for a key of 16 or more characters, its last 4
// characters ("****abcd"); shorter keys show nothing of themselves.
std::string MaskKey(std::string_view key);

// Why `key` cannot be the account key (it is empty, holds a control character or is not UTF-8),
// or an empty Error. The text never holds the key.
Error CheckKeyText(std::string_view key);

// Stores `key` as the top-level api_key of the config file at `path`. A file that does not exist
// is made with mode 0600 (and its missing folders with 0700) holding that one line. An existing
// file must pass the checks of ReadConfigFile (owner, permissions, contents), or nothing is
// written; then only its api_key setting is replaced, or one is added as its first line: every
// other byte, and its mode, stay. The new file is written next to the old one and renamed over
// it, so the file is never seen half-written; a symbolic link at `path` stays, its target is
// replaced. Errors read "PATH: what is wrong" (or "PATH:LINE: ..." for the file's contents) and
// never hold the key.
Error SaveKey(const std::string& path, std::string_view key);

}  // namespace pravellix::config
