// The embedded asset store: files compiled into the executable as gzip streams and unpacked on
// every lookup (nothing is cached; the one asset is small and rarely read).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace pravellix::browser {

// File information of an asset, shaped like a file-status record.
class bindataFileInfo {
 public:
  bindataFileInfo(std::string name, int64_t size, uint32_t mode,
                  std::chrono::system_clock::time_point mod_time)
      : name_(std::move(name)), size_(size), mode_(mode), mod_time_(mod_time) {}

  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  uint32_t Mode() const { return mode_; }
  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }

 private:
  std::string name_;
  int64_t size_;
  uint32_t mode_;
  std::chrono::system_clock::time_point mod_time_;
};

struct asset {
  std::string bytes;  // the plain content
  bindataFileInfo info;
};

struct AssetResult {
  asset value;
  Error error;
};
using AssetLoader = std::function<AssetResult()>;

// Asset name ("data/...") to loader.
const std::map<std::string, AssetLoader>& _bindata();

// The same assets as a tree of path components. Kept for callers that walk directories.
struct bintree {
  AssetLoader Func;  // empty for directories
  std::map<std::string, bintree> Children;
};
const bintree& _bintree();

// The plain bytes of the named asset; backslashes in `name` count as slashes.
// Errors: "Asset <name> not found", "Asset <name> can't read by error: <cause>".
std::pair<std::string, Error> Asset(std::string_view name);

// Unpacks a gzip stream. `name` appears only in the error: "Read \"<name>\": <cause>".
std::pair<std::string, Error> bindataRead(std::string_view data, std::string_view name);

}  // namespace pravellix::browser
