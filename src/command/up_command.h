// The `up` command: runs the tunnels of the config file (all of them, or the ones named after the
// command word) side by side in this process, on one event loop, each as the `tunnel` command runs
// one; SIGHUP reads the file again and brings the running tunnels in line with it.
#pragma once

#include "cli/options.h"
#include "config/config_file.h"

namespace pravellix::command {

// `options` as scanned (its key is the user's or the built-in default; the file's key is chosen
// here, and again at each reload); `file` as read at start. Returns the exit status: 2 when the
// names ask for a tunnel the file does not have (or it has none), 1 when the inspector cannot start
// or every tunnel has ended on an error, 0 after a stop request (SIGINT, SIGTERM) has closed them.
int RunUpCommand(const cli::Options& options, config::ConfigFile file);

}  // namespace pravellix::command
