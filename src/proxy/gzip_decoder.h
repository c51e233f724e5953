// Streaming gzip decoding with a fixed memory footprint: compressed input is fed piece by piece
// and decoded output is pulled into the caller's buffer, so a large or hostile answer never needs
// more than zlib's window and the caller's buffer.
#pragma once

#include <cstddef>
#include <utility>

#include "common/error.h"

struct z_stream_s;

namespace pravellix::proxy {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Hands over the next piece of compressed input; it must stay valid until NeedsInput().
  void Feed(const void* data, size_t size);
  bool NeedsInput() const;

  // Decodes into `out` as much as fits. Returns the number of bytes produced (0 when more input
  // is needed) or the error of a corrupt stream. Concatenated gzip members decode as one stream.
  std::pair<size_t, Error> Decode(void* out, size_t capacity);

  // Called once the compressed input has ended: an error when it stopped inside a member.
  Error Finish() const;

 private:
  z_stream_s* stream_;
  bool saw_input_ = false;
  bool member_done_ = false;
};

}  // namespace pravellix::proxy
