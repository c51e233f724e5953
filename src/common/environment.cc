#include "common/environment.h"

#include <cstdlib>
#include <mutex>

namespace pravellix::environment {

namespace {

// Read on the loop's thread and, rarely, on the web API's worker threads: a lock, not an atomic
// swap, keeps a reader from seeing a map being replaced.
std::mutex fallbacks_mutex;
std::map<std::string, std::string>& Fallbacks() {
  static std::map<std::string, std::string> fallbacks;
  return fallbacks;
}

}  // namespace

std::optional<std::string> Value(const char* name) {
  // The text is copied at once: a later change of the environment may free what getenv returned.
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return std::string(value);
  {
    std::lock_guard lock(fallbacks_mutex);
    const auto& fallbacks = Fallbacks();
    if (auto it = fallbacks.find(name); it != fallbacks.end()) return it->second;
  }
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetFallbacks(std::map<std::string, std::string> fallbacks) {
  std::lock_guard lock(fallbacks_mutex);
  Fallbacks() = std::move(fallbacks);
}

}  // namespace pravellix::environment
