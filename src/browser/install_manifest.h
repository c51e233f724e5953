// The install command: registers this executable as a native-messaging host with the browsers of
// the Chrome family that the current user has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/std_log.h"

namespace pravellix::browser {

inline constexpr char kManifestFileName[] = "io.pravellix.client.json";
inline constexpr char kHostDirectoryName[] = "NativeMessagingHosts";

// The browser directories below the home directory, in the order they are visited: Google Chrome
// (stable, beta, unstable) on Linux, Google Chrome and Chromium on macOS, then where Chromium keeps
// a user's hosts on Linux and on macOS.
const std::vector<std::string>& BrowserDirectories();

// False only when a status query says the path does not exist; true for every other outcome,
// including a query that fails for another reason (no permission, a component that is a file).
bool fileExists(const std::string& name);

// Renders the manifest with the absolute path of the executable and writes it as
// NativeMessagingHosts/io.pravellix.client.json into each browser directory that exists under
// $HOME, creating the host directory when missing. `program_path` is the path the program was
// invoked by: with a "/" in it, it is cleaned, or joined to the working directory when relative
// (links are not resolved); without one the program was found through the command search path,
// and the running executable's real path (/proc/self/exe) is used. A new file gets mode 0755
// (before the umask); an existing one keeps its mode; a symbolic link in the manifest's place is
// not followed and fails the write. Logs each file written to `log`. Stops at the first write that
// fails and returns its error; returns "Chrome manifest was not installed" when no browser
// directory exists. Needs $USER and $HOME set.
Error InstallChromeManifest(std::string_view program_path, const LogSink& log = StderrSink());

}  // namespace pravellix::browser
