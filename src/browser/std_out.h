// StdOut: the standard output the process was started with. Native-messaging mode replaces
// descriptor 1 with a pipe; frames must still reach the browser, so they are written here.
#pragma once

namespace pravellix::browser {

// Saves a close-on-exec duplicate of descriptor 1. Call it first thing in main, before anything
// can redirect standard output; later calls keep the first copy.
void SaveStdOut();

// The saved descriptor; descriptor 1 when nothing was saved.
int StdOut();

}  // namespace pravellix::browser
