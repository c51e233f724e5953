// A child process with a pipe on its standard input and output and its standard error in a file,
// for talking to the real executable the way a browser does. Every wait is bounded; the destructor
// kills and reaps a child that is still running and removes the error file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pravellix::browser_test {

using Clock = std::chrono::steady_clock;

struct ChildOptions {
  ChildOptions() = default;
  ChildOptions(std::vector<std::string> argv_, std::vector<std::string> set_env_ = {},
               std::vector<std::string> unset_env_ = {}, std::string cwd_ = {})
      : argv(std::move(argv_)),
        set_env(std::move(set_env_)),
        unset_env(std::move(unset_env_)),
        cwd(std::move(cwd_)) {}

  std::vector<std::string> argv;
  std::vector<std::string> set_env;    // NAME=value, added or replacing
  std::vector<std::string> unset_env;  // names removed from the environment
  std::string cwd;                     // empty: the test's own
  bool own_process_group = false;      // the child leads a new group; signals go to the group
  std::optional<uid_t> user;           // runs as this user and the group of its number (needs root)
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input (false when the pipe is closed).
  bool Write(const std::string& bytes);
  void CloseInput();

  // Reads exactly `n` bytes of standard output; fewer when it ends or the deadline passes.
  std::string ReadOutput(size_t n, Clock::time_point deadline);
  // Reads standard output until it ends or the deadline passes.
  std::string ReadAllOutput(Clock::time_point deadline);

  // The exit status, or nullopt when the child did not exit by the deadline (or died by a signal).
  std::optional<int> Wait(Clock::time_point deadline);

  // Standard error so far.
  std::string ErrorOutput() const;

  // Sends `signal` to the child (or its group).
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string err_path_;
  bool group_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

// Runs to completion: standard output and error, and the exit status (nullopt on time-out).
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const ChildOptions& options, const std::string& input,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace pravellix::browser_test
