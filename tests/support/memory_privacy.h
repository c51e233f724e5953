// Whether another process of the same user may read a process's memory and environment through
// /proc: Linux refuses it once the process has marked itself not dumpable (and then shows root as
// the owner of its /proc entries). A forked child of the test takes the process's user and opens
// /proc/<pid>/environ, as any other program of that user could.
//
// The process must not run as root: root's processes hold every capability, and a reader without
// them is refused whatever the process did, one with them is allowed whatever it did. Tests run
// as root start the process as another user (kOtherUser in other_user.h). Header-only: the suites
// that use it do not all link the test support library.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace pravellix::testing {

enum class ProcReading { kAllowed, kRefused, kUnknown };

inline void PrintTo(ProcReading reading, std::ostream* out) {
  *out << (reading == ProcReading::kAllowed ? "allowed" : reading == ProcReading::kRefused ? "refused" : "unknown");
}

inline ProcReading ReadingByAnotherProcessOfTheUser(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The real user and group, which /proc/<pid>/status shows to everyone (the owner of the /proc
  // entries is root for a process that is not dumpable).
  uid_t uid = 0;
  gid_t gid = 0;
  bool found_uid = false, found_gid = false;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "Uid:") found_uid = static_cast<bool>(fields >> uid);
    if (name == "Gid:") found_gid = static_cast<bool>(fields >> gid);
  }
  if (!found_uid || !found_gid || uid == 0) return ProcReading::kUnknown;
  if (::geteuid() != 0 && ::geteuid() != uid) return ProcReading::kUnknown;

  const std::string path = proc + "/environ";
  const pid_t child = ::fork();
  if (child < 0) return ProcReading::kUnknown;
  if (child == 0) {
    // Plain system calls only: this is a copy of a process that may have other threads.
    if (::geteuid() != uid &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() != uid)) {
      ::_exit(3);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::_exit(0);
    ::_exit(errno == EACCES || errno == EPERM ? 1 : 2);
  }
  int child_status = 0;
  while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(child_status)) return ProcReading::kUnknown;
  switch (WEXITSTATUS(child_status)) {
    case 0:
      return ProcReading::kAllowed;
    case 1:
      return ProcReading::kRefused;
    default:
      return ProcReading::kUnknown;
  }
}

// A program that `uid` can start: the one at `path` where its folders are open to that user,
// otherwise a copy in a folder of its own below the system's temporary folder (a checkout below a
// home folder that only its owner may enter, say), removed with this object.
class ProgramForUser {
 public:
  ProgramForUser(const std::string& path, uid_t uid) : path_(path) {
    if (::geteuid() == uid || ExecutableBy(path, uid)) return;
    std::string folder = (std::filesystem::temp_directory_path() / "pravellix-program-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    folder_ = folder;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec, ec);
    const fs::path copy = fs::path(folder_) / fs::path(path).filename();
    if (!ec && fs::copy_file(path, copy, ec) && !ec) path_ = copy.string();
  }
  ~ProgramForUser() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  ProgramForUser(const ProgramForUser&) = delete;
  ProgramForUser& operator=(const ProgramForUser&) = delete;

  const std::string& Path() const { return path_; }

  // Whether `uid` (with the group of the same number) may execute `path`, asked as that user.
  static bool ExecutableBy(const std::string& path, uid_t uid) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      // Plain system calls only: this is a copy of a process that may have other threads.
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string path_;
  std::string folder_;
};

}  // namespace pravellix::testing
