#include "common/copy_bytes.h"

#include <cstdint>
#include <cstring>

namespace pravellix {

namespace {

// Below this, glibc copies with vector registers anyway (its `rep movsb` threshold is 2112 bytes
// or more on x86-64).
constexpr size_t kPiece = 2048;
constexpr uintptr_t kPage = 4096;
// The slow distances measured are 1 to 31 bytes; the margin costs nothing.
constexpr uintptr_t kSlowDistance = 64;

}  // namespace

void CopyBytes(void* dst, const void* src, size_t n) {
  if (n == 0) return;  // the pointers of an empty buffer may be null
  const uintptr_t distance = (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) % kPage;
  if (n <= kPiece || distance == 0 || distance >= kSlowDistance) {
    std::memcpy(dst, src, n);
    return;
  }
  auto* to = static_cast<unsigned char*>(dst);
  const auto* from = static_cast<const unsigned char*>(src);
  // Hidden from the compiler, which would otherwise inline a copy of a known size as `rep movsq`:
  // that instruction is slow at the same distances too (less so, but well below the vector loop).
  size_t piece = kPiece;
  asm("" : "+r"(piece));
  while (n > piece) {
    std::memcpy(to, from, piece);
    to += piece;
    from += piece;
    n -= piece;
  }
  std::memcpy(to, from, n);
}

}  // namespace pravellix
