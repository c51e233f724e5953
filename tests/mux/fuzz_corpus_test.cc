// Replays the fuzz target's seed corpus (fuzz/mux/corpus/), including every input a fuzzing run
// once found a fault with, through the same entry function as the fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "session_fuzz_entry.h"

namespace pravellix::mux {
namespace {

TEST(MuxFuzzCorpusTest, EveryInputRunsCleanly) {
  const std::filesystem::path dir = std::filesystem::path(PRAVELLIX_SOURCE_DIR) / "fuzz/mux/corpus";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(MuxFuzzRun(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        << "the session did not end after its connection did";
    ++files;
  }
  EXPECT_GT(files, 0) << "no seed inputs in " << dir;
}

}  // namespace
}  // namespace pravellix::mux
