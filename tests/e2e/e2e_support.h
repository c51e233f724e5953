// What the end-to-end suites share: the two executables under test, the reference service's demo
// key, a scratch folder per test and waiting for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace pravellix::testing {

inline const std::string kClient = PRAVELLIX_BINARY_DIR "/pravellix";
inline const std::string kServer = PRAVELLIX_BINARY_DIR "/pravellix-server";
inline const std::string kApiKey = "demo-key";  // the reference service's built-in demo key

// An empty folder for the running test, named `prefix`-PID-TESTNAME under the temporary folder.
std::filesystem::path TestFolder(const std::string& prefix);

// Polls `done` until it holds or `limit` passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace pravellix::testing
