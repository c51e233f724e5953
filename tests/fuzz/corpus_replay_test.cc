// Replays each fuzz target's seed corpus (fuzz/<target>/corpus/), including every input a fuzzing
// run once found a fault with, through the same entry function as the fuzzer. The entries abort
// on a broken invariant, and the sanitizers report memory and undefined-behaviour faults.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_answer_fuzz_entry.h"
#include "connect_response_fuzz_entry.h"
#include "control_fuzz_entry.h"
#include "control_value_fuzz_entry.h"
#include "manifest_path_fuzz_entry.h"
#include "native_frames_fuzz_entry.h"
#include "options_fuzz_entry.h"

namespace pravellix {
namespace {

struct FuzzTarget {
  const char* name;  // folder under fuzz/
  int (*entry)(const uint8_t*, size_t);
};

void PrintTo(const FuzzTarget& target, std::ostream* os) {
  *os << target.name;
}

class CorpusReplayTest : public testing::TestWithParam<FuzzTarget> {};

TEST_P(CorpusReplayTest, EveryInputRunsCleanly) {
  const FuzzTarget& target = GetParam();
  const std::filesystem::path dir =
      std::filesystem::path(PRAVELLIX_SOURCE_DIR) / "fuzz" / target.name / "corpus";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty()) << "no seed inputs in " << dir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  // The empty input is the one every target sees first.
  EXPECT_EQ(target.entry(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplayTest,
                         testing::Values(FuzzTarget{"control", tunnel::ControlFuzzOneInput},
                                         FuzzTarget{"control_value", tunnel::ControlValueFuzzOneInput},
                                         FuzzTarget{"connect_response", tunnel::ConnectResponseFuzzOneInput},
                                         FuzzTarget{"api_answer", webapi::ApiAnswerFuzzOneInput},
                                         FuzzTarget{"native_frames", browser::NativeFramesFuzzOneInput},
                                         FuzzTarget{"options", cli::OptionsFuzzOneInput},
                                         FuzzTarget{"manifest_path", browser::ManifestPathFuzzOneInput}),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pravellix
