/*
 * Starts a program with fork and execve, feeds it through one pipe, drains another and collects
 * its exit status. If a step before the fork fails, the constructor returns early and started()
 * stays false; a failure in the child shows as exit status 126 or 127 instead. The read methods
 * and Wait take a point in time, not a duration, so several calls can share one budget. Wait
 * records that the child was reaped, and Signal and the destructor consult that record.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace pravellix::browser_test {
namespace {

// Inherited entries that `set_env` names are dropped before the new ones are appended: HOME=/a
// with HOME=/b set leaves just HOME=/b.
std::vector<std::string> ChildEnvironment(const ChildOptions& o) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = name_of(entry);
    bool drop = false;
    for (const auto& u : o.unset_env) drop = drop || u == name;
    for (const auto& s : o.set_env) drop = drop || name_of(s) == name;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), o.set_env.begin(), o.set_env.end());
  return env;
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past gives 0, so poll returns at once; a negative value would make it wait
  // without limit.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // A child that has already ended must fail the write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/pravellix-child-err-XXXXXX";
  int err_fd = ::mkstemp(tmpl);
  if (err_fd < 0) return;
  err_path_ = tmpl;
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see it end. The copies that dup2 makes do not have the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) return;

  // Prepared before the fork, so that the child need not allocate memory. The pointers refer to
  // strings in `options` and `env`, which must stay unchanged until then.
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> argv_ptrs, env_ptrs;
  for (const auto& a : options.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  for (const auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);

  group_ = options.own_process_group;
  pid_ = ::fork();
  if (pid_ == 0) {
    if (options.own_process_group) ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err_fd, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // Groups first: once the user id is dropped, the rights to change them are gone.
    if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
                         ::setuid(*options.user) != 0)) {
      ::_exit(126);
    }
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  if (pid_ > 0 && group_) ::setpgid(pid_, pid_);  // no window in which a signal misses the group
  ::close(in[0]);
  ::close(out[1]);
  ::close(err_fd);
  // The child's ends are closed here by now; with its write end still open in the parent, reading
  // would never reach the end of output.
  in_fd_ = in[1];
  out_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ > 0 && !reaped_) {
    Signal(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  } else if (pid_ > 0 && group_) {
    ::kill(-pid_, SIGKILL);  // what is left of the group
  }
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

bool ChildProcess::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may accept part of the bytes, so the loop goes on from `done`.
    ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Makes a repeated call do nothing: the destructor calls this again after RunToEnd has.
  in_fd_ = -1;
}

std::string ChildProcess::ReadOutput(size_t n, Clock::time_point deadline) {
  std::string got;
  while (got.size() < n) {
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[65536];
    // Capped at what is still missing, so later bytes stay in the pipe for the next call.
    size_t want = std::min(sizeof buf, n - got.size());
    ssize_t k = ::read(out_fd_, buf, want);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
  }
  return got;
}

std::string ChildProcess::ReadAllOutput(Clock::time_point deadline) {
  return ReadOutput(static_cast<size_t>(-1), deadline);
}

std::optional<int> ChildProcess::Wait(Clock::time_point deadline) {
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by a signal is stored as -1, which becomes nullopt below, on later calls too.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    // Checked after waitpid, so a deadline of "now" still takes one look without blocking.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status_ < 0) return std::nullopt;
  return status_;
}

void ChildProcess::Signal(int signal) {
  if (pid_ <= 0) return;
  if (group_) {
    ::kill(-pid_, signal);
  } else if (!reaped_) {
    ::kill(pid_, signal);
  }
}

std::string ChildProcess::ErrorOutput() const {
  std::ifstream in(err_path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult RunToEnd(const ChildOptions& options, const std::string& input, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  ChildProcess child(options);
  RunResult r;
  if (!child.started()) return r;
  child.Write(input);
  child.CloseInput();
  // Output is drained before the wait, since a child blocked on a full pipe would not exit.
  r.out = child.ReadAllOutput(deadline);
  r.status = child.Wait(deadline);
  r.err = child.ErrorOutput();
  return r;
}

}  // namespace pravellix::browser_test
