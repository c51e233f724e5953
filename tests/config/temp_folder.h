// A temporary folder of a test's own, removed with everything in it when the object goes, and
// small file helpers for the config tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pravellix::testing {

class TempFolder {
 public:
  TempFolder();  // under /tmp, mode 0700
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` to `path` (replacing it) and gives it exactly `mode`.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The permission bits of `path` (following symbolic links).
mode_t ModeOf(const std::string& path);
// The names in `folder`, sorted, without "." and "..".
std::vector<std::string> Names(const std::string& folder);

}  // namespace pravellix::testing
