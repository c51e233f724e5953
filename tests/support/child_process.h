// A real executable started by a test: its standard output and standard error are collected by a
// thread while it runs, a test can wait for a line to appear, send signals, and the process is
// killed when the object goes away, so no test leaves one behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace pravellix::testing {

struct ChildProcessOptions {
  // The soft limit on open descriptors the process starts with, and the hard limit too unless
  // `open_files_hard` gives another.
  std::optional<unsigned long> open_files = {};
  std::optional<unsigned long> open_files_hard = {};
  // Runs as this user and the group of the same number (which needs a test run as root).
  std::optional<uid_t> user = {};
};

class ChildProcess {
 public:
  // Starts argv[0] with argv and the test's environment plus `extra_env` ("NAME=value"), standard
  // input from /dev/null, with `options`.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
               const ChildProcessOptions& options = {});
  ~ChildProcess();  // SIGKILL if still running, then reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;

  // Waits until standard output (or error) holds a line matching `pattern`; returns the first
  // such line, or nothing when `limit` passes or the process ends first.
  std::optional<std::string> WaitForOutLine(const std::string& pattern, std::chrono::milliseconds limit);
  std::optional<std::string> WaitForErrLine(const std::string& pattern, std::chrono::milliseconds limit);

  void Signal(int signo);
  // Waits for the process to end; its exit status, or -1 (killed by a signal, or `limit` passed).
  int Wait(std::chrono::milliseconds limit);
  // The signal that ended the process, once Wait has seen it end; 0 otherwise.
  int TermSignal() const { return term_signal_; }

 private:
  std::optional<std::string> WaitForLine(const std::string& pattern, bool err,
                                         std::chrono::milliseconds limit);
  void Drain(int fd, bool err);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int term_signal_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_thread_, err_thread_;
};

}  // namespace pravellix::testing
