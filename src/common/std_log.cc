#include "common/std_log.h"

#include <array>
#include <ctime>

#include "common/output.h"

namespace pravellix {

LogSink StderrSink() {
  return [](std::string_view line) { WriteLines(2, line); };
}

const std::string& LocalTimeText(const char* format) {
  // Busy loggers write many lines a second: the text of the current second is made once per
  // format (the conversion to local time and strftime cost more than the rest of a line).
  struct Cached {
    const char* format = nullptr;
    std::time_t second = -1;
    std::string text;
  };
  thread_local std::array<Cached, 2> cache;
  thread_local size_t next_slot = 0;
  std::time_t now = std::time(nullptr);
  for (const Cached& entry : cache) {
    if (entry.format == format && entry.second == now) return entry.text;
  }
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  Cached& slot = cache[next_slot];
  next_slot = (next_slot + 1) % cache.size();
  slot.format = format;
  slot.second = now;
  slot.text.assign(buf, n);
  return slot.text;
}

std::string StdLogPrefix() {
  return LocalTimeText("%Y/%m/%d %H:%M:%S ");
}

std::string StdLogLine(std::string_view text) {
  std::string line = StdLogPrefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void StdLog(std::string_view text) {
  WriteLines(2, StdLogLine(text));
}

void StdLogTo(const LogSink& sink, std::string_view text) {
  if (sink) {
    sink(StdLogLine(text));
  } else {
    StdLog(text);
  }
}

}  // namespace pravellix
