// Reading a secret the user types or pipes in.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace pravellix::command {

// The most a key line may hold.
inline constexpr size_t kMaxKeyLineBytes = 4096;

// One line from descriptor `fd`, without its line end (LF or CRLF) and the blanks around it. When
// `fd` is a terminal, `prompt` goes to standard error first and what is typed is not echoed (the
// terminal's settings come back afterwards, also when a signal ends the process meanwhile). A
// line longer than kMaxKeyLineBytes is refused.
std::pair<std::string, Error> ReadKeyLine(int fd, const std::string& prompt);

}  // namespace pravellix::command
