#include "common/private_memory.h"

#include <sys/prctl.h>

namespace pravellix {

void KeepMemoryPrivate() {
  // A failure would leave the process as it was, which is all it could do about it anyway.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace pravellix
