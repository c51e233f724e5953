// Keeps everything the rest of the program prints on standard output away from the browser, which
// reads only frames there.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace pravellix::browser {

// Replaces descriptor 1 with the write end of a new pipe and starts, on `executor`, a task that
// reads the other end and throws every byte away. The write end is non-blocking: when the drain
// falls behind, what is printed is dropped instead of stalling the event loop that also runs the
// drain. When the pipe cannot be made or installed, descriptor 1 is pointed at /dev/null instead,
// since it must not stay the browser's pipe where stray lines would corrupt the frames; nothing is
// reported. Frames go to StdOut either way. Call it before the process starts other threads.
void captureOutput(const boost::asio::any_io_executor& executor);

}  // namespace pravellix::browser
