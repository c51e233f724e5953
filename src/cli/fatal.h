// The one way the program ends itself on a fatal error.
#pragma once

#include "common/error.h"

namespace pravellix::cli {

// Returns at once for an empty error; otherwise writes its text as one standard-logger line on
// standard error (control bytes shown as \xNN: common/terminal_text.h) and ends the process with
// status 1. Nothing is cleaned up.
void logErrorOrDie(const Error& err);

}  // namespace pravellix::cli
