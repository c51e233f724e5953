/*
 * Swaps descriptor 1 for a pipe's write end, while a thread appends what arrives to a buffer.
 * Lines() splits that buffer under the same mutex. The destructor restores the saved descriptor
 * before joining, because the thread's read returns zero only once no write end is open.
 */
#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

namespace pravellix::testing {

StdoutCapture::StdoutCapture() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  saved_stdout_ = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  read_end_ = fds[0];
  drain_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(read_end_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<size_t>(n));
    }
  });
}

StdoutCapture::~StdoutCapture() {
  if (saved_stdout_ < 0) return;
  dup2(saved_stdout_, 1);  // closes the pipe's last write end, which ends the drain
  close(saved_stdout_);
  if (drain_.joinable()) drain_.join();
  close(read_end_);
}

std::vector<std::string> StdoutCapture::Lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last line feed is left out: "a\nb" gives only "a".
  for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text_.substr(start, nl - start));
  }
  return lines;
}

}  // namespace pravellix::testing
