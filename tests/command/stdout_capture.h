// Points descriptor 1 at a pipe for the lifetime of the object, so a test sees the lines the code
// under test prints on standard output; a thread drains the pipe so writers never block.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pravellix::testing {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // restores descriptor 1
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // The complete lines written so far, without their line feeds.
  std::vector<std::string> Lines() const;

 private:
  int saved_stdout_ = -1;
  int read_end_ = -1;
  mutable std::mutex mutex_;
  std::string text_;
  std::thread drain_;
};

}  // namespace pravellix::testing
