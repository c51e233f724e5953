// Whole-line writes to file descriptors. Every line leaves in one write(2) and is never held in a
// buffer, so people and programs that read the output see it live and lines of different tasks do
// not mix.
#pragma once

#include <string_view>

namespace pravellix {

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Returns false on failure.
bool WriteAll(int fd, std::string_view bytes);

// Writes `text` plus a line feed to the process-wide standard output (descriptor 1) in one write.
// Native-messaging mode replaces descriptor 1 with a pipe, so these lines follow it there.
void PrintLine(std::string_view text);

}  // namespace pravellix
