/*
 * Swaps descriptors 0, 1 and 2 for temporary files around a call, then puts the saved ones back
 * and reads what was written. Both C streams are flushed before the swap, so text buffered earlier
 * goes to its old destination and not into the captured output.
 */
#include "stdio_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

namespace pravellix::testing {
namespace {

// An unnamed file holding `bytes`, read from its start.
int FileWith(const std::string& bytes) {
  FILE* file = ::tmpfile();
  if (file == nullptr) throw std::runtime_error("tmpfile failed");
  // The duplicate keeps the file open after fclose, which closes only the stream's own descriptor.
  const int fd = ::dup(::fileno(file));
  ::fclose(file);
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write failed");
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first: descriptors made by dup share one offset, which the writes of `run` have moved
// forward.
std::string Contents(int fd) {
  std::string bytes;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

}  // namespace

StdioResult WithStdio(const std::string& input, const std::function<int()>& run) {
  const int files[3] = {FileWith(input), FileWith(""), FileWith("")};
  int saved[3];
  ::fflush(stdout);
  ::fflush(stderr);
  for (int fd = 0; fd < 3; ++fd) {
    saved[fd] = ::dup(fd);
    ::dup2(files[fd], fd);
  }
  StdioResult result;
  result.status = run();
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  result.out = Contents(files[1]);
  result.err = Contents(files[2]);
  for (int fd : files) ::close(fd);
  return result;
}

}  // namespace pravellix::testing
