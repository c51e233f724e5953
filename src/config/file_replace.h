// Writing a whole file so that readers see either the old contents or the new, never a part.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace pravellix::config {

// Writes `bytes` with permissions `mode` to a new file in the folder of `path`, flushes it to disk
// and renames it over `path` (a symbolic link at `path` itself is replaced, not followed). On any
// failure the new file is removed and `path` is left as it was. Errors read "PATH: what is wrong".
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Makes the folder `folder` and those above it that are missing, each with mode `mode` exactly
// (whatever the umask). Errors read "FOLDER: what is wrong".
Error MakeFolders(const std::string& folder, mode_t mode);

// The folder part of `path`: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);

}  // namespace pravellix::config
