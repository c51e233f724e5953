// A memcpy for the large copies of relayed bytes.
//
// Why not memcpy alone: for copies from about 2 KiB up to the size of the L2 cache, glibc picks
// `rep movsb`, and on some AMD processors that instruction runs 10 to 20 times slower when the
// destination lies 1 to 31 bytes past the source modulo 4 KiB (the processor takes the stores for
// overwrites of what it is about to load). Where received bytes land in a buffer depends on frame
// headers and record sizes, so a relay meets such offsets often, and a copy that usually takes a
// few microseconds then takes a hundred. Copying those pieces 2 KiB at a time keeps glibc on its
// vector loop, which has no such case; every other copy is memcpy's.
#pragma once

#include <cstddef>

namespace pravellix {

// Copies `n` bytes from `src` to `dst`; the two must not overlap.
void CopyBytes(void* dst, const void* src, size_t n);

}  // namespace pravellix
