// The `tunnel` command: runs a project's tunnel until the process is asked to stop.
#pragma once

#include "cli/options.h"
#include "common/error.h"

namespace pravellix::command {

// The local address is the second positional argument; without one the local forwarding proxy is
// started and its address used. Runs the tunnel on its own event loop. The first SIGINT or SIGTERM
// closes the tunnel gracefully (go-away, at most 10 seconds for HTTP forwards in flight) and the
// command returns with no error; a second one ends the process at once. Errors of the proxy and of
// the lookup are returned for the front end's fatal exit.
Error RunTunnelCommand(const cli::Options& options);

}  // namespace pravellix::command
