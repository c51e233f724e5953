// Work done as another user of the machine, for tests of what other local users can reach: a
// child process forked from the test drops to user and group 65534 ("nobody") and runs the work,
// which tells the test what it saw through a pipe. Only root can switch users; tests skip
// without it (see CanActAsAnotherUser).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace pravellix::testing {

inline constexpr uid_t kOtherUser = 65534;

// Whether this process may switch to another user (it runs as root).
bool CanActAsAnotherUser();

class OtherUserChild {
 public:
  // Forks; the child drops to kOtherUser and runs `work(report)`, `report` being the write end of
  // the pipe that Read reads, then ends. The work runs in a copy of a threaded process: it may
  // only make plain system calls (socket, connect, read, write...), nothing that allocates or locks.
  explicit OtherUserChild(const std::function<void(int report)>& work);
  ~OtherUserChild();  // SIGKILL if still running, then reaps it
  OtherUserChild(const OtherUserChild&) = delete;
  OtherUserChild& operator=(const OtherUserChild&) = delete;

  // Up to `n` bytes of the child's report: fewer when the child ends first or `limit` passes.
  // A child that could not switch users reports "!" and ends.
  std::string Read(size_t n, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

}  // namespace pravellix::testing
