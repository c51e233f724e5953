/*
 * Gives end-to-end tests a fresh scratch folder and a polling wait.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace pravellix::testing {

// Call it only while a test runs, since the name comes from the current test. Anything left under
// the same name is deleted first.
std::filesystem::path TestFolder(const std::string& prefix) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 (prefix + "-" + std::to_string(getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace pravellix::testing
