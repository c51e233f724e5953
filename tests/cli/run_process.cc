/*
 * Starts a child with its three standard streams on pipes, feeds its input, and gathers both
 * outputs until they end or the time limit passes. The environment is prepared before the fork,
 * and the child only redirects and executes. The parent then polls both outputs together, so
 * neither can fill up unread while it waits for the other, and finally reaps the child.
 */
#include "run_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pravellix::testing_support {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                         std::chrono::milliseconds limit, const std::string& stdin_bytes) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec removes the child's spare pipe ends at execve; the copies dup2 makes on 0, 1 and
  // 2 stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  // An entry of `extra_env` replaces the test's own of the same name: a program reads the first.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string_view name = name_of(*e);
    bool replaced = false;
    for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name;
    if (!replaced) env_strings.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_strings.push_back(e);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // No PATH search takes place, so argv[0] must be a usable path. If execve fails, the caller
    // sees exit status 127.
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  // The parent must drop its own write ends, or its reads would never see the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!stdin_bytes.empty()) {
    ssize_t ignored = write(in_pipe[1], stdin_bytes.data(), stdin_bytes.size());
    (void)ignored;
  }
  // Gives the child end of input, at once when stdin_bytes is empty.
  close(in_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // After a timeout the status stays -1, however the child ended.
  if (WIFEXITED(status) && !result.timed_out) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace pravellix::testing_support
