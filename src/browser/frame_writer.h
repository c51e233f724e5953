// Sends messages to the extension. The reading loop and every tunnel task send; one lock and one
// write per frame keep frames whole on the browser's side.
#pragma once

#include <mutex>

#include "browser/message.h"

namespace pravellix::browser {

class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  // Encodes `message` and writes prefix and body in one write. Failures are ignored: a browser
  // that stopped reading also closes the host's input, which ends the host.
  void send(const Message& message);

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace pravellix::browser
