#include "common/output.h"

#include <cerrno>
#include <iterator>
#include <span>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pravellix {

namespace {

// The lines waiting for the end of the loop's turn, as runs of consecutive lines for one
// descriptor (so that standard output and standard error, read together, keep their order).
struct PendingLines {
  std::mutex mutex;
  boost::asio::io_context* loop = nullptr;  // the loop RunBatchingLines drives
  // The first `used` runs hold lines; the rest keep their memory for the next turn's lines.
  std::vector<std::pair<int, std::string>> runs;
  size_t used = 0;
};

PendingLines& Pending() {
  static PendingLines pending;
  return pending;
}

void WriteRunsLocked(PendingLines& pending) {
  for (size_t i = 0; i < pending.used; ++i) {
    WriteAll(pending.runs[i].first, pending.runs[i].second);
    pending.runs[i].second.clear();
  }
  pending.used = 0;
}

// Lines wait only on the thread of the loop RunBatchingLines drives.
bool Batching(const PendingLines& pending) {
  return pending.loop != nullptr && pending.loop->get_executor().running_in_this_thread();
}

// The run that lines for `fd` are appended to: the last one, or a new one after it.
std::string& RunFor(PendingLines& pending, int fd) {
  if (pending.used == 0 || pending.runs[pending.used - 1].first != fd) {
    if (pending.used == pending.runs.size()) pending.runs.emplace_back();
    pending.runs[pending.used++].first = fd;
  }
  return pending.runs[pending.used - 1].second;
}

// Appends the parts (and a line feed when `end_line`) to the run for `fd`, or writes them at once
// when lines are not batched here.
template <class Parts>
void AppendParts(int fd, const Parts& parts, bool end_line) {
  PendingLines& pending = Pending();
  std::lock_guard lock(pending.mutex);
  std::string now;
  const bool batching = Batching(pending);
  if (!batching) WriteRunsLocked(pending);
  std::string& out = batching ? RunFor(pending, fd) : now;
  for (std::string_view part : parts) out.append(part);
  if (end_line) out.push_back('\n');
  if (!batching) WriteAll(fd, now);
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteLines(int fd, std::string_view lines) {
  WriteLineParts(fd, std::span<const std::string_view>(&lines, 1));
}

void PrintLine(std::string_view text) {
  PrintLineParts({text});
}

void WriteLineParts(int fd, std::span<const std::string_view> parts) {
  AppendParts(fd, parts, false);
}

void PrintLineParts(std::initializer_list<std::string_view> parts) {
  AppendParts(1, parts, true);
}

void FlushLines() {
  PendingLines& pending = Pending();
  std::lock_guard lock(pending.mutex);
  WriteRunsLocked(pending);
}

void RunBatchingLines(boost::asio::io_context& loop) {
  // A loop that never goes idle still shows its lines live: they also leave after this many
  // handlers (each a few microseconds of work).
  constexpr int kHandlersPerFlush = 256;
  PendingLines& pending = Pending();
  {
    std::lock_guard lock(pending.mutex);
    pending.loop = &loop;
  }
  struct EndBatching {
    PendingLines& pending;
    ~EndBatching() {
      std::lock_guard lock(pending.mutex);
      pending.loop = nullptr;
      WriteRunsLocked(pending);
    }
  } end_batching{pending};
  for (;;) {
    int ran = 0;
    while (loop.poll_one() > 0) {
      if (++ran == kHandlersPerFlush) {
        FlushLines();
        ran = 0;
      }
    }
    FlushLines();  // nothing is ready: the loop is about to wait
    if (loop.run_one() == 0) return;
  }
}

}  // namespace pravellix
