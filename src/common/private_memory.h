// Keeping the process's memory to itself once it holds a secret (an account key).
#pragma once

namespace pravellix {

// Marks the process not dumpable: no core file is written, and other processes of the same user
// can neither attach to it (ptrace) nor read its memory, environment or descriptors through
// /proc (root still can). Stays in force until the process ends. Safe to call more than once.
void KeepMemoryPrivate();

}  // namespace pravellix
