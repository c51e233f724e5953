// Sets (or clears) one environment variable for the lifetime of the object and restores the
// previous state afterwards. Not thread-safe: use it while no other thread reads the environment.
#pragma once

#include <optional>
#include <string>

namespace pravellix::testing {

class ScopedEnv {
 public:
  // `value` nullopt clears the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pravellix::testing
