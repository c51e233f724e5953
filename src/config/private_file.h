// Opening a file that holds a secret of the user's: it must be a regular file of the effective
// user's that grants nothing to group and others (as a login key must be). The checks run on the
// opened descriptor, so that what is checked is what is read.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "common/error.h"

namespace pravellix::config {

// Owns one open descriptor and closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct PrivateFile {
  FileDescriptor fd;
  struct stat status {};
};

// "PATH: DOING: the system's reason" for a failed system call on the config file or its folder.
Error SystemError(const std::string& path, std::string_view doing, int error_number);

// Opens `path` for reading, following symbolic links, and checks it as above. Errors read
// "PATH: what is wrong"; a file that does not exist keeps the platform's code
// (errc::no_such_file_or_directory), so that callers may take it as no file.
std::pair<PrivateFile, Error> OpenPrivateFile(const std::string& path);

// The whole contents of the open file `fd`, refused when longer than `max_bytes`. Errors read
// "PATH: what is wrong".
std::pair<std::string, Error> ReadAtMost(int fd, const std::string& path, size_t max_bytes);

// True for the error OpenPrivateFile gives for a file that does not exist.
bool IsMissingFile(const Error& error);

}  // namespace pravellix::config
