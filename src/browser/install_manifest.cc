#include "browser/install_manifest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "browser/bindata.h"
#include "browser/file_path.h"
#include "browser/manifest_template.h"
#include "common/environment.h"

namespace pravellix::browser {
namespace {

constexpr char kTemplateAsset[] = "data/io.pravellix.client.template.json";

Error SystemError(std::string_view op, std::string_view path, int error_number) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(error_number));
}

struct TextResult {
  std::string text;
  Error error;
};

// The running executable's own path, as the kernel knows it (links resolved).
TextResult ExecutablePath() {
  constexpr char kSelf[] = "/proc/self/exe";
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(kSelf, path.data(), path.size());
    if (n < 0) return {{}, SystemError("readlink", kSelf, errno)};
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return {path, {}};
    }
    if (path.size() > (1u << 20)) return {{}, SystemError("readlink", kSelf, ENAMETOOLONG)};
    path.resize(path.size() * 2);  // possibly cut short: try again with more room
  }
}

TextResult AbsoluteProgramPath(std::string_view program_path) {
  // A bare name was found through the command search path, so joining it to the working
  // directory would name a file that need not exist.
  if (program_path.find('/') == std::string_view::npos) return ExecutablePath();
  if (program_path.front() == '/') return {CleanPath(program_path), {}};
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return {{}, SystemError("getwd", ".", errno)};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return {JoinPath(cwd, program_path), {}};
}

// The user lookup of the target systems: the environment names the user and the home directory.
TextResult HomeDirectory() {
  const std::string user = environment::Value(environment::kUser).value_or("");
  std::string home = environment::Value(environment::kHome).value_or("");
  if (user.empty()) return {{}, Error("user: cannot determine the current user: $USER is not set")};
  if (home.empty()) return {{}, Error("user: cannot determine the home directory: $HOME is not set")};
  return {std::move(home), {}};
}

// A symbolic link at `path` itself is not followed (the open fails), so a link planted there
// cannot send the bytes to a file elsewhere.
Error WriteWholeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return SystemError("open", path, errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return SystemError("write", path, saved);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return SystemError("close", path, errno);
  return Error();
}

}  // namespace

const std::vector<std::string>& BrowserDirectories() {
  static const std::vector<std::string> dirs = {
      ".config/google-chrome",
      ".config/google-chrome-beta",
      ".config/google-chrome-unstable",
      "Library/Application Support/Google/Chrome",
      "Library/Application Support/Google/Chromium",
      ".config/chromium",
      "Library/Application Support/Chromium",
  };
  return dirs;
}

bool fileExists(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Error InstallChromeManifest(std::string_view program_path, const LogSink& log) {
  auto [template_text, asset_err] = Asset(kTemplateAsset);
  if (asset_err) return asset_err;

  TextResult program = AbsoluteProgramPath(program_path);
  if (program.error) return program.error;
  const std::string manifest = RenderManifest(template_text, ManifestData{program.text});

  TextResult home = HomeDirectory();
  if (home.error) return home.error;

  bool installed = false;
  for (const std::string& dir : BrowserDirectories()) {
    const std::string browser_dir = JoinPath(home.text, dir);
    if (!fileExists(browser_dir)) continue;
    const std::string host_dir = JoinPath(browser_dir, kHostDirectoryName);
    const std::string manifest_file = JoinPath(host_dir, kManifestFileName);
    // A failure here shows up as the write's error just below.
    if (!fileExists(host_dir)) ::mkdir(host_dir.c_str(), 0755);
    if (Error err = WriteWholeFile(manifest_file, manifest)) return err;
    StdLogTo(log, manifest_file);
    installed = true;
  }
  if (!installed) return Error("Chrome manifest was not installed");
  return Error();
}

}  // namespace pravellix::browser
