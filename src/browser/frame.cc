/*
 * Encodes and reads length-prefixed frames. Next asks Fill for the prefix, checks the length and
 * then asks for the whole frame, and moves the read position only once the body has been copied
 * out.
 */
#include "browser/frame.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace pravellix::browser {
namespace {
constexpr size_t kReadChunk = 64 * 1024;
}

uint32_t readMessageLength(std::string_view prefix) {
  // The unsigned char step prevents sign extension from spoiling the higher bits. The bytes 00 01
  // 00 00 give 256.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(prefix[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

void writeMessageLength(std::string& out, std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

std::string EncodeFrame(std::string_view body) {
  std::string frame;
  frame.reserve(4 + body.size());
  writeMessageLength(frame, body);
  frame.append(body);
  return frame;
}

bool NativeMessageReader::Fill(size_t n, Result& failure) {
  while (buffer_.size() - pos_ < n) {
    // Drop consumed bytes before growing, so the buffer stays near one frame's size.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    size_t have = buffer_.size();
    // The unread bytes now start at 0 and number fewer than n, so the subtraction cannot wrap.
    size_t want = std::max(kReadChunk, n - have);
    buffer_.resize(have + want);
    ssize_t got = ::read(fd_, buffer_.data() + have, want);
    if (got < 0 && errno == EINTR) {
      // Removes the unfilled space, since the buffer's size must count only bytes really read.
      buffer_.resize(have);
      continue;
    }
    if (got <= 0) {
      buffer_.resize(have);
      failure.status = got == 0 ? Status::kEnd : Status::kReadError;
      failure.error_number = got == 0 ? 0 : errno;
      return false;
    }
    buffer_.resize(have + static_cast<size_t>(got));
  }
  return true;
}

NativeMessageReader::Result NativeMessageReader::Next() {
  Result r;
  if (!Fill(4, r)) {
    // One to three leftover bytes are a cut-off prefix, not a clean end.
    if (r.status == Status::kEnd && buffer_.size() > pos_) r.status = Status::kEndMidFrame;
    return r;
  }
  r.length = readMessageLength(std::string_view(buffer_).substr(pos_, 4));
  if (r.length > kMaxMessageBytes) {
    // The position stays at the prefix, so a further call reports the same length again.
    r.status = Status::kTooLarge;
    return r;
  }
  // The count includes the prefix, which is still unread at this point.
  if (!Fill(4 + size_t{r.length}, r)) {
    if (r.status == Status::kEnd) r.status = Status::kEndMidFrame;
    return r;
  }
  r.status = Status::kFrame;
  r.body.assign(buffer_, pos_ + 4, r.length);
  pos_ += 4 + size_t{r.length};
  return r;
}

}  // namespace pravellix::browser
