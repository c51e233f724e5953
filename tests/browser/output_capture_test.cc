// The capture of standard output in native-messaging mode, also when no pipe can be made for it:
// a line printed on standard output must never reach the stream that carries the frames.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "browser/output_capture.h"
#include "common/output.h"

namespace pravellix::browser {
namespace {

using Clock = std::chrono::steady_clock;

// The descriptor limit the child runs under; low, so that filling the table is quick.
constexpr rlim_t kDescriptorLimit = 256;

// Exit statuses of the child other than 0.
enum ChildFailure {
  kSetupFailed = 10,
  kPipeStillPossible = 11,
  kLinkUnreadable = 12,
};

std::string Target(const std::string& link) {
  char buf[256];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Runs in a forked child. Descriptor 1 becomes `frames` (the browser's pipe), a copy of it stands
// in for StdOut, the descriptor table is filled up to `spare` free numbers, and then the capture
// runs. What descriptor 1 names afterwards goes to `report`; then a stray line is printed on
// standard output and a frame is written to the copy.
[[noreturn]] void CaptureInChild(int frames, int report, int spare) {
  if (::dup2(frames, 1) < 0) ::_exit(kSetupFailed);
  ::close(frames);
  const int std_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (std_out < 0) ::_exit(kSetupFailed);
  boost::asio::io_context io;  // its own descriptors exist before the capture, as in the host

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(kSetupFailed);
  limit.rlim_cur = kDescriptorLimit;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(kSetupFailed);
  std::vector<int> fillers;
  for (int fd; (fd = ::fcntl(std_out, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  if (errno != EMFILE || fillers.size() < static_cast<size_t>(spare)) ::_exit(kSetupFailed);
  for (int i = 0; i < spare; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  if (spare < 2) {
    int probe[2];
    if (::pipe2(probe, O_CLOEXEC) == 0 || errno != EMFILE) ::_exit(kPipeStillPossible);
  }

  captureOutput(io.get_executor());

  const std::string target = Target("/proc/self/fd/1");
  if (target.empty()) ::_exit(kLinkUnreadable);
  PrintLine("a stray line for standard output");
  WriteAll(report, target);
  WriteAll(std_out, "frame");
  ::_exit(0);
}

// Reads `fd` until it ends or the deadline passes.
std::string ReadToEnd(int fd, Clock::time_point deadline) {
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// The child's exit status; -1 when it died by a signal or outlived the deadline (then it is killed).
int WaitFor(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 || Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(OutputCapture, StrayLinesNeverReachTheFrameStream) {
  struct Case {
    std::string name;
    int spare;                 // free descriptor numbers when the capture runs
    std::string std_out_kind;  // the start of what descriptor 1 names afterwards
  };
  const std::vector<Case> cases = {
      {"a pipe can be made", 8, "pipe:["},
      {"one descriptor free: no pipe", 1, "/dev/null"},
      {"no descriptor free", 0, "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int frames[2], report[2];
    ASSERT_EQ(::pipe2(frames, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const std::string frames_pipe = Target("/proc/self/fd/" + std::to_string(frames[1]));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(frames[0]);
      ::close(report[0]);
      CaptureInChild(frames[1], report[1], c.spare);
    }
    ::close(frames[1]);
    ::close(report[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const std::string on_frame_stream = ReadToEnd(frames[0], deadline);
    const std::string std_out_target = ReadToEnd(report[0], deadline);
    ::close(frames[0]);
    ::close(report[0]);

    EXPECT_EQ(WaitFor(pid, deadline), 0);
    EXPECT_EQ(on_frame_stream, "frame");
    EXPECT_EQ(std_out_target.rfind(c.std_out_kind, 0), 0u) << std_out_target;
    EXPECT_NE(std_out_target, frames_pipe);
  }
}

}  // namespace
}  // namespace pravellix::browser
