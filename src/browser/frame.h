// Native-messaging frames: a 4-byte little-endian length, then that many bytes of JSON body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pravellix::browser {

// The largest body the host accepts; the browser never sends more. A larger prefix is refused
// before anything is allocated for it.
inline constexpr uint32_t kMaxMessageBytes = 64u << 20;

// Decodes a length prefix (exactly 4 bytes, little-endian).
uint32_t readMessageLength(std::string_view prefix);

// Appends the length prefix of `body` to `out`.
void writeMessageLength(std::string& out, std::string_view body);

// Prefix and body together, ready for one write.
std::string EncodeFrame(std::string_view body);

// Reads frames from a blocking descriptor through one buffer that serves the whole run, so bytes
// of the next frame that arrive with this one are kept for it.
class NativeMessageReader {
 public:
  enum class Status {
    kFrame,        // `body` holds the next body
    kEnd,          // the input ended between frames
    kEndMidFrame,  // the input ended inside a frame; its bytes are dropped
    kTooLarge,     // `length` is above kMaxMessageBytes; the body was not read
    kReadError,    // read(2) failed with `error_number`
  };
  struct Result {
    Status status = Status::kEnd;
    std::string body;
    uint32_t length = 0;
    int error_number = 0;
  };

  explicit NativeMessageReader(int fd) : fd_(fd) {}
  Result Next();

 private:
  // Makes at least `n` unread bytes available; on failure sets `failure` (kEnd or kReadError).
  bool Fill(size_t n, Result& failure);

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;  // start of the unread bytes in buffer_
};

}  // namespace pravellix::browser
