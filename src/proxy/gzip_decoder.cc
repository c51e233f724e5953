#include "proxy/gzip_decoder.h"

#include <zlib.h>

#include <new>
#include <string>

namespace pravellix::proxy {

namespace {
// 16 added to the window bits selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
}  // namespace

GzipDecoder::GzipDecoder() : stream_(new z_stream{}) {
  if (inflateInit2(stream_, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
}

GzipDecoder::~GzipDecoder() {
  inflateEnd(stream_);
  delete stream_;
}

void GzipDecoder::Feed(const void* data, size_t size) {
  stream_->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream_->avail_in = static_cast<uInt>(size);
  if (size > 0) saw_input_ = true;
}

bool GzipDecoder::NeedsInput() const {
  return stream_->avail_in == 0;
}

std::pair<size_t, Error> GzipDecoder::Decode(void* out, size_t capacity) {
  size_t produced = 0;
  while (produced < capacity && stream_->avail_in > 0) {
    if (member_done_) {
      // More bytes after a finished member: the next member starts here.
      inflateReset(stream_);
      member_done_ = false;
    }
    stream_->next_out = static_cast<Bytef*>(out) + produced;
    stream_->avail_out = static_cast<uInt>(capacity - produced);
    int rc = inflate(stream_, Z_NO_FLUSH);
    produced = capacity - stream_->avail_out;
    if (rc == Z_STREAM_END) {
      member_done_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible: the output is full or input is needed
    if (rc != Z_OK) {
      std::string why = stream_->msg != nullptr ? stream_->msg : "invalid data";
      return {produced, Error("gzip: " + why)};
    }
  }
  return {produced, Error()};
}

Error GzipDecoder::Finish() const {
  if (saw_input_ && !member_done_) return Error("unexpected EOF");
  return Error();
}

}  // namespace pravellix::proxy
