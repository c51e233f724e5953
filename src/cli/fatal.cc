#include "cli/fatal.h"

#include <unistd.h>

#include "common/output.h"
#include "common/std_log.h"

namespace pravellix::cli {

void logErrorOrDie(const Error& err) {
  if (!err) return;
  StdLog(err.Text());
  FlushLines();  // lines of the loop's current turn still wait for it
  // _exit: background tasks and blocked web requests must not delay the end.
  ::_exit(1);
}

}  // namespace pravellix::cli
