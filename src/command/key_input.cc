#include "command/key_input.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/output.h"

namespace pravellix::command {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler needs to put the terminal back: set before the handlers are installed.
int echo_off_fd = -1;
struct termios echo_on_settings {};

void RestoreTerminalAndEnd(int signo) {
  ::tcsetattr(echo_off_fd, TCSAFLUSH, &echo_on_settings);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

// Turns echo off on the terminal `fd` for its lifetime. A signal that ends the process meanwhile
// would otherwise leave the user's shell without echo.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &echo_on_settings) != 0) return;
    echo_off_fd = fd;
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndEnd;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &restore, &previous_[i]);
    struct termios quiet = echo_on_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (echo_off_fd < 0) return;
    if (active_) ::tcsetattr(echo_off_fd, TCSAFLUSH, &echo_on_settings);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    echo_off_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)]{};
};

// Bytes up to the first line feed (not included) or the end of input.
std::pair<std::string, Error> ReadLine(int fd) {
  std::string line;
  while (true) {
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);  // byte by byte: what follows the line stays unread
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const boost::system::error_code code(errno, boost::system::system_category());
      return {std::string(), Error(code, fmt::format("cannot read the key: {}", code.message()))};
    }
    if (got == 0 || c == '\n') return {std::move(line), Error{}};
    if (line.size() == kMaxKeyLineBytes) {
      return {std::string(), Error(fmt::format("the key is longer than {} bytes", kMaxKeyLineBytes))};
    }
    line += c;
  }
}

std::string WithoutBlanksAround(std::string text) {
  constexpr const char* kBlanks = " \t\r";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  text.erase(text.find_last_not_of(kBlanks) + 1);
  return text.substr(first);
}

}  // namespace

std::pair<std::string, Error> ReadKeyLine(int fd, const std::string& prompt) {
  if (!::isatty(fd)) {
    auto [line, error] = ReadLine(fd);
    return {WithoutBlanksAround(std::move(line)), std::move(error)};
  }
  WriteAll(2, prompt);
  std::pair<std::string, Error> read;
  {
    EchoOff quiet(fd);
    read = ReadLine(fd);
  }
  WriteAll(2, "\n");  // the line end typed was not echoed either
  return {WithoutBlanksAround(std::move(read.first)), std::move(read.second)};
}

}  // namespace pravellix::command
