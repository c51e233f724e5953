#include "config/file_replace.h"

#include "config/private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <vector>

namespace pravellix::config {
namespace {

bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes the new file at `temp` (open as `fd`): contents, mode, then to disk.
Error FillNewFile(int fd, const std::string& path, std::string_view bytes, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return SystemError(path, "cannot set the mode of the new file", errno);
  if (!WriteAllTo(fd, bytes)) return SystemError(path, "cannot write the new file", errno);
  if (::fsync(fd) != 0) return SystemError(path, "cannot write the new file", errno);
  return Error{};
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string folder = FolderOf(path);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, and made with O_EXCL under a fresh name: nothing else can be holding it open.
  std::string temp = folder + "/." + name + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError(path, "cannot make the new file", errno);
  Error error = FillNewFile(fd, path, bytes, mode);
  if (::close(fd) != 0 && !error) error = SystemError(path, "cannot write the new file", errno);
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = SystemError(path, "cannot replace the file", errno);
  }
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // The rename itself to disk too; a failure here leaves a complete file, old or new.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return Error{};
}

Error MakeFolders(const std::string& folder, mode_t mode) {
  std::vector<std::string> missing;
  for (std::string at = folder; !at.empty() && at != "/" && at != ".";) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return Error(fmt::format("{}: not a folder", at));
      break;
    }
    if (errno != ENOENT) return SystemError(at, "cannot reach the folder", errno);
    missing.push_back(at);
    at = FolderOf(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: not ours to change
      return SystemError(*it, "cannot make the folder", errno);
    }
    // mkdir's mode passes through the umask; the folder gets exactly `mode`.
    if (::chmod(it->c_str(), mode) != 0) return SystemError(*it, "cannot set the folder's mode", errno);
  }
  return Error{};
}

}  // namespace pravellix::config
