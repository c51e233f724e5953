/*
 * Opens a file, refuses it unless it is a regular file private to the effective user, and reads it
 * up to a size limit. OpenPrivateFile opens first and then judges the descriptor's own status, so
 * a rename in between cannot swap the file; ReadAtMost then reads from that same descriptor.
 * Failed system calls go through SystemError, which keeps the error code that IsMissingFile looks
 * for.
 */
#include "config/private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pravellix::config {

// Callers pass errno straight after the failed call, before another call can change it. A result
// reads like "/home/u/c.toml: cannot open: Permission denied".
Error SystemError(const std::string& path, std::string_view doing, int error_number) {
  const boost::system::error_code code(error_number, boost::system::system_category());
  return Error(code, fmt::format("{}: {}: {}", path, doing, code.message()));
}

namespace {

// `path` as one shell word, so that the advice in an error can be pasted as it is.
std::string ShellWord(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return path;
  std::string word = "'";
  // A single quote cannot stand inside single quotes, so each one closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

Error CheckPrivate(const std::string& path, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return Error(fmt::format("{}: not a regular file", path));
  const uid_t user = ::geteuid();
  if (status.st_uid != user) {
    return Error(
        fmt::format("{}: owned by user {}, not by user {} who runs this: the file holds the "
                    "account key and must be your own",
                    path, status.st_uid, user));
  }
  // Any bit for group or others is enough: 0640 leaves 040 and is refused, 0600 and 0400 leave 0.
  if ((status.st_mode & 077) != 0) {
    return Error(
        fmt::format("{}: mode {:04o} lets other users reach the file, which holds the account "
                    "key: run chmod 600 {}",
                    path, status.st_mode & 07777, ShellWord(path)));
  }
  return Error{};
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<PrivateFile, Error> OpenPrivateFile(const std::string& path) {
  PrivateFile file;
  // O_NONBLOCK: a FIFO planted at the path must not hold the open up; it is refused below as not
  // a regular file. Reads of a regular file ignore the flag.
  file.fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd.Get() < 0) return {std::move(file), SystemError(path, "cannot open", errno)};
  if (::fstat(file.fd.Get(), &file.status) != 0) {
    return {std::move(file), SystemError(path, "cannot read its status", errno)};
  }
  Error refused = CheckPrivate(path, file.status);
  // The descriptor comes back open even when the file is refused, so callers must look at the
  // error before they read.
  return {std::move(file), std::move(refused)};
}

std::pair<std::string, Error> ReadAtMost(int fd, const std::string& path, size_t max_bytes) {
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {std::string(), SystemError(path, "cannot read", errno)};
    if (got == 0) return {std::move(bytes), Error{}};
    // Tested before the append, so bytes never grows past the limit; a file of exactly max_bytes
    // passes.
    if (bytes.size() + static_cast<size_t>(got) > max_bytes) {
      return {std::string(), Error(fmt::format("{}: file too large (more than {} bytes)", path, max_bytes))};
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

bool IsMissingFile(const Error& error) {
  return error.Code() == boost::system::errc::no_such_file_or_directory;
}

}  // namespace pravellix::config
