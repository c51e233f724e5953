#include "common/environment.h"

#include <cstdlib>

namespace pravellix::environment {

std::optional<std::string> Value(const char* name) {
  // The text is copied at once: a later change of the environment may free what getenv returned.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace pravellix::environment
