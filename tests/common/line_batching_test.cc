// Lines written while RunBatchingLines drives a loop: whole, in order across descriptors, held
// only while the loop has work ready, and out before it waits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/output.h"

namespace pravellix {
namespace {

namespace net = boost::asio;

// A pipe both "descriptors" of a test write to (the second a duplicate of the first), read
// without blocking, so the order of runs of lines across descriptors shows.
class CapturePipe {
 public:
  CapturePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
    other_ = ::dup(write_);
  }
  ~CapturePipe() {
    ::close(read_);
    ::close(write_);
    ::close(other_);
  }
  int fd() const { return write_; }
  int other_fd() const { return other_; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
  int other_ = -1;
};

TEST(LineBatchingTest, LinesOfABusyTurnWaitForTheLoopToIdleAndKeepTheirOrder) {
  CapturePipe pipe;
  net::io_context loop;
  std::string seen_while_busy = "unset";
  std::string seen_after_wait;
  net::steady_timer timer(loop, std::chrono::milliseconds(20));
  net::post(loop, [&] {
    WriteLines(pipe.fd(), "one\n");
    WriteLines(pipe.other_fd(), "two\n");
    net::post(loop, [&] {
      WriteLines(pipe.fd(), "three\nfour\n");
      seen_while_busy = pipe.Drain();  // the loop has had work ready all along
    });
  });
  // Runs only after the loop has waited for the timer: everything before must be out by then.
  timer.async_wait([&](boost::system::error_code) {
    seen_after_wait = pipe.Drain();
    WriteLines(pipe.fd(), "five\n");
  });
  RunBatchingLines(loop);
  EXPECT_EQ(seen_while_busy, "");
  EXPECT_EQ(seen_after_wait, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(pipe.Drain(), "five\n");  // the lines of the last turn leave when the loop ends
}

TEST(LineBatchingTest, ALoopThatNeverIdlesStillWritesItsLines) {
  CapturePipe pipe;
  net::io_context loop;
  int remaining = 5000;
  std::string seen;
  std::function<void()> step = [&] {
    WriteLines(pipe.fd(), "x\n");
    if (--remaining == 0) return;
    if (remaining == 1000) seen = pipe.Drain();
    net::post(loop, step);
  };
  net::post(loop, step);
  RunBatchingLines(loop);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.size() + pipe.Drain().size(), 5000u * 2);
}

TEST(LineBatchingTest, LinesOutsideTheLoopAndFromOtherLoopsGoAtOnce) {
  CapturePipe pipe;
  WriteLines(pipe.fd(), "before\n");
  EXPECT_EQ(pipe.Drain(), "before\n");

  net::io_context other;
  std::string seen;
  net::post(other, [&] {
    WriteLines(pipe.fd(), "plain run\n");
    seen = pipe.Drain();
  });
  other.run();
  EXPECT_EQ(seen, "plain run\n");
}

TEST(LineBatchingTest, FlushWritesWhatWaitsInsideAHandler) {
  CapturePipe pipe;
  net::io_context loop;
  std::string seen;
  net::post(loop, [&] {
    WriteLines(pipe.fd(), "last words\n");
    FlushLines();  // what an exit that skips the loop does
    seen = pipe.Drain();
  });
  RunBatchingLines(loop);
  EXPECT_EQ(seen, "last words\n");
}

}  // namespace
}  // namespace pravellix
