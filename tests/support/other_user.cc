/*
 * Forks a child that gives up root, runs the caller's function and reports through a pipe. The
 * parent keeps only the read end, in report_, so Read meets end of file once the child has gone.
 * The child ends with _exit after its work, so it does not carry on with the test's code.
 */
#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace pravellix::testing {

bool CanActAsAnotherUser() {
  return ::geteuid() == 0;
}

OtherUserChild::OtherUserChild(const std::function<void(int report)>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    // Groups first: once the user id is dropped, the rights to change them are gone.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0 ||
        ::geteuid() != kOtherUser) {
      [[maybe_unused]] auto ignored = ::write(fds[1], "!", 1);
      ::_exit(1);
    }
    work(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  report_ = fds[0];
}

OtherUserChild::~OtherUserChild() {
  if (report_ >= 0) ::close(report_);
  // Harmless if the child has already ended: its pid stays reserved until waitpid collects it.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string OtherUserChild::Read(size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A report may arrive in pieces. For n = 300 at least two reads are needed: at most 256 bytes,
  // then no more than what is left.
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(report_, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace pravellix::testing
