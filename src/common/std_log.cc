#include "common/std_log.h"

#include <ctime>

#include "common/output.h"

namespace pravellix {

LogSink StderrSink() {
  return [](std::string_view line) { WriteAll(2, line); };
}

std::string LocalTimeText(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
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
  WriteAll(2, StdLogLine(text));
}

void StdLogTo(const LogSink& sink, std::string_view text) {
  if (sink) {
    sink(StdLogLine(text));
  } else {
    StdLog(text);
  }
}

}  // namespace pravellix
