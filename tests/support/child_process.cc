/*
 * Runs a program with fork and execve and gathers its output while the test goes on. The
 * constructor prepares arguments and environment, forks, and starts two threads in which Drain
 * copies the pipes into out_ and err_ under mutex_, waking waiters through changed_. WaitForLine
 * searches those buffers. Wait reaps the process and records how it ended; Signal and the
 * destructor look at reaped_ first, because a reaped pid may already belong to another process.
 */
#include "support/child_process.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pravellix::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env,
                           const ChildProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the pipe's own descriptors vanish at execve, while the copies dup2 makes at 1
  // and 2 stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return;
  // The test's environment, with every variable that `extra_env` names replaced (the first entry
  // of a name is the one programs see).
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // Compares names only: an extra "PATH=/x" drops the inherited "PATH=/bin".
    for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name_of(entry);
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  // These point into the strings of `argv` and `env_strings`, which must not change until execve
  // has used them.
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (options.open_files) {
      // With open_files 64 and no hard limit given, both become 64. This comes before the user
      // switch because raising a hard limit takes privileges.
      rlimit limit{*options.open_files, options.open_files_hard.value_or(*options.open_files)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    // Groups first: once the user id is dropped, the rights to change them are gone.
    if (options.user &&
        (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0)) {
      _exit(126);
    }
    // No search through PATH takes place, so argv[0] must be a path. A failed start shows as exit
    // status 127, a failed preparation as 126.
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  // While the parent held a write end, the reads in Drain would never see end of file and the
  // threads would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_thread_ = std::thread([this, fd = out_pipe[0]] { Drain(fd, false); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { Drain(fd, true); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Joining comes after the kill, since Drain returns only when no process holds the write end any
  // more.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void ChildProcess::Drain(int fd, bool err) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Taken after the blocking read, so Out and Err are not held up while the program is silent.
    std::lock_guard lock(mutex_);
    (err ? err_ : out_).append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& pattern, bool err,
                                                     std::chrono::milliseconds limit) {
  std::regex re(pattern);
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Starts from the beginning each time, so a line printed before the call is found too.
    std::istringstream lines(err ? err_ : out_);
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, re)) return line;
    }
    // Checked after the search, so a line that arrived just before both streams closed is still
    // returned.
    if (open_streams_ == 0) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<std::string> ChildProcess::WaitForOutLine(const std::string& pattern,
                                                        std::chrono::milliseconds limit) {
  return WaitForLine(pattern, false, limit);
}

std::optional<std::string> ChildProcess::WaitForErrLine(const std::string& pattern,
                                                        std::chrono::milliseconds limit) {
  return WaitForLine(pattern, true, limit);
}

void ChildProcess::Signal(int signo) {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // waitpid has no time limit of its own, hence a look every 20 ms. Once reaped, later calls
  // return the stored status.
  while (!reaped_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    usleep(20000);
  }
  return status_;
}

}  // namespace pravellix::testing
