// CopyBytes takes its piecewise path only for some distances between the buffers: every path
// must copy exactly the bytes asked for, no fewer and none past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/copy_bytes.h"

namespace pravellix {
namespace {

TEST(CopyBytesTest, CopiesExactlyTheRangeAtEveryDistanceAndSize) {
  constexpr size_t kPage = 4096;
  // Sizes around the piece size and a large odd one; distances (destination past source, modulo
  // a page) on both sides of the slow window and inside it.
  const size_t sizes[] = {0, 1, 2047, 2048, 2049, 4096, 6145, 300001};
  const size_t distances[] = {0, 1, 4, 12, 16, 31, 32, 63, 64, 100, 2048, 4080, 4095};
  std::vector<uint8_t> source(300001 + kPage);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> target(300001 + 2 * kPage + 64);

  for (size_t size : sizes) {
    for (size_t distance : distances) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", distance " << distance);
      const uint8_t* src = source.data() + 24;
      // A destination whose distance from `src` modulo a page is `distance`, past a guard.
      const uintptr_t src_at = reinterpret_cast<uintptr_t>(src);
      const uintptr_t base = reinterpret_cast<uintptr_t>(target.data()) + 32;
      const uintptr_t dst_at = base + ((src_at + distance - base) % kPage);
      uint8_t* dst = reinterpret_cast<uint8_t*>(dst_at);
      std::fill(target.begin(), target.end(), 0xEE);

      CopyBytes(dst, src, size);

      ASSERT_EQ(0, std::memcmp(dst, src, size));
      for (uint8_t* p = target.data(); p < dst; ++p) ASSERT_EQ(*p, 0xEE) << "before the range";
      for (uint8_t* p = dst + size; p < target.data() + target.size(); ++p) ASSERT_EQ(*p, 0xEE) << "past the range";
    }
  }
}

}  // namespace
}  // namespace pravellix
