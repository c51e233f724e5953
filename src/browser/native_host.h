// The native-messaging host: what the program becomes when a browser starts it with an extension's
// origin as its first argument.
#pragma once

#include "browser/tunnel_services.h"
#include "common/error.h"

namespace pravellix::browser {

// Captures standard output, then reads frames from standard input and answers them on StdOut:
// "Hi" is greeted, "tunnel" starts a tunnel in the background (answered with "Success!" or the
// error text), anything else is echoed. Returns when standard input ends (also inside a frame):
// no error; an error for a length prefix above kMaxMessageBytes (the body is not read) or a failed
// read. A forwarding proxy that cannot be started ends the process with status 1.
Error StartChromeNativeClient(const TunnelServices& services);

}  // namespace pravellix::browser
