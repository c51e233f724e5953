// The standard logger: "YYYY/MM/DD HH:MM:SS text" in local time, one line per call, on standard
// error unless a sink is given. The program's own messages and the multiplexer's use it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pravellix {

// Where finished log lines go; the default writes each line to standard error in one write.
using LogSink = std::function<void(std::string_view line)>;
LogSink StderrSink();

// The local time now, written by strftime with `format` (a literal: the text of the current second
// is kept per format address). The text stays valid until the next call on this thread.
const std::string& LocalTimeText(const char* format);

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string StdLogPrefix();

// Formats one line: prefix, text, and a line feed unless the text already ends with one.
std::string StdLogLine(std::string_view text);

// Writes one standard-logger line to standard error.
void StdLog(std::string_view text);

// Writes one standard-logger line to `sink`.
void StdLogTo(const LogSink& sink, std::string_view text);

}  // namespace pravellix
