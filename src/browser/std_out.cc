#include "browser/std_out.h"

#include <fcntl.h>

namespace pravellix::browser {
namespace {
int saved_std_out = -1;
}

void SaveStdOut() {
  if (saved_std_out >= 0) return;
  // Above 2 so that it never takes the place of a standard descriptor that happens to be closed.
  saved_std_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
}

int StdOut() {
  return saved_std_out >= 0 ? saved_std_out : 1;
}

}  // namespace pravellix::browser
