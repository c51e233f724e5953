#include "cli/fatal.h"

#include <unistd.h>

#include "common/output.h"
#include "common/std_log.h"
#include "common/terminal_text.h"

namespace pravellix::cli {

void logErrorOrDie(const Error& err) {
  if (!err) return;
  // The text may be a web API's answer: its control bytes are shown, not sent to the terminal.
  StdLog(EscapeControlBytes(err.Text()));
  FlushLines();  // lines of the loop's current turn still wait for it
  // _exit: background tasks and blocked web requests must not delay the end.
  ::_exit(1);
}

}  // namespace pravellix::cli
