// Named, levelled loggers with coloured output on standard error, shared by the tunnel client,
// its forwarding and the reference tunnel service.
//
// Line format: "YYYY-MM-DD HH:MM:SS [name] LEVEL    text\n" (level name padded to 8 columns),
// wrapped in the level's ANSI colour code and a reset when colour is on. A message is written
// only when its level is at most both the logger's and its handler's level. Each line, colour
// codes included, leaves in a single write so lines of concurrent tasks never interleave.
#pragma once

#include <string>
#include <string_view>

#include "common/std_log.h"

namespace pravellix::tunnel {

enum class LogLevel : int {
  Critical = 0,
  Error = 1,
  Warning = 2,
  Notice = 3,
  Info = 4,
  Debug = 5,
};

// "CRITICAL" ... "DEBUG".
std::string_view LogLevelName(LogLevel level);
// ANSI colour code of the level: 35, 31, 33, 32, 37, 36.
int LogLevelColour(LogLevel level);

// Where a logger's finished lines go, its threshold and whether it colours them.
struct LogHandler {
  LogLevel level = LogLevel::Info;
  bool colour = true;
  LogSink output;  // empty: standard error
};

class Logger {
 public:
  Logger(std::string name, LogLevel level, LogHandler handler);

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  void SetLevel(LogLevel level);   // sets the logger's and its handler's level
  void SetOutput(LogSink output);  // empty: standard error
  bool Enabled(LogLevel level) const;

  void Log(LogLevel level, std::string_view text) const;
  void Critical(std::string_view text) const { Log(LogLevel::Critical, text); }
  void Error(std::string_view text) const { Log(LogLevel::Error, text); }
  void Warning(std::string_view text) const { Log(LogLevel::Warning, text); }
  void Notice(std::string_view text) const { Log(LogLevel::Notice, text); }
  void Info(std::string_view text) const { Log(LogLevel::Info, text); }
  void Debug(std::string_view text) const { Log(LogLevel::Debug, text); }

 private:
  std::string name_;
  LogLevel level_;
  LogHandler handler_;
};

// The line as written, colour codes included; `timestamp` is "YYYY-MM-DD HH:MM:SS".
std::string FormatLogLine(std::string_view timestamp, std::string_view logger_name, LogLevel level,
                          std::string_view text, bool colour);

// The current local time as "YYYY-MM-DD HH:MM:SS".
std::string LogTimestamp();

// The program's name for the default logger: the last path element of `argv0`. Call from main;
// the default is "pravellix".
void SetProgramName(std::string_view argv0);
const std::string& ProgramName();

// Process-wide loggers of the forwarding, at INFO with colour: "http", "tcp" and the default one
// named after the program.
Logger& HttpLogger();
Logger& TcpLogger();
Logger& DefaultLogger();

}  // namespace pravellix::tunnel
