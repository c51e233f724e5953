/*
 * Encodes each message before taking the lock, so senders wait only for one another's writes.
 */
#include "browser/frame_writer.h"

#include "browser/frame.h"
#include "common/output.h"

namespace pravellix::browser {

void FrameWriter::send(const Message& message) {
  std::string frame = EncodeFrame(dataToBytes(message));
  std::lock_guard<std::mutex> lock(mutex_);
  WriteAll(fd_, frame);
}

}  // namespace pravellix::browser
