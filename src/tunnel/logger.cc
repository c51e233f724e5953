#include "tunnel/logger.h"

#include <ctime>
#include <fmt/format.h>

#include "common/output.h"

namespace pravellix::tunnel {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Critical:
      return "CRITICAL";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Notice:
      return "NOTICE";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

int LogLevelColour(LogLevel level) {
  switch (level) {
    case LogLevel::Critical:
      return 35;
    case LogLevel::Error:
      return 31;
    case LogLevel::Warning:
      return 33;
    case LogLevel::Notice:
      return 32;
    case LogLevel::Info:
      return 37;
    case LogLevel::Debug:
      return 36;
  }
  return 0;
}

Logger::Logger(std::string name, LogLevel level, LogHandler handler)
    : name_(std::move(name)), level_(level), handler_(std::move(handler)) {}

void Logger::SetLevel(LogLevel level) {
  level_ = level;
  handler_.level = level;
}

void Logger::SetOutput(LogSink output) {
  handler_.output = std::move(output);
}

bool Logger::Enabled(LogLevel level) const {
  return static_cast<int>(level) <= static_cast<int>(level_) &&
         static_cast<int>(level) <= static_cast<int>(handler_.level);
}

void Logger::Log(LogLevel level, std::string_view text) const {
  if (!Enabled(level)) return;
  std::string line = FormatLogLine(LogTimestamp(), name_, level, text, handler_.colour);
  if (handler_.output) {
    handler_.output(line);
  } else {
    WriteLines(2, line);
  }
}

std::string FormatLogLine(std::string_view timestamp, std::string_view logger_name, LogLevel level,
                          std::string_view text, bool colour) {
  std::string line;
  line.reserve(text.size() + logger_name.size() + 48);
  if (colour) line += fmt::format("\x1b[{}m", LogLevelColour(level));
  line += fmt::format("{} [{}] {:<8} ", timestamp, logger_name, LogLevelName(level));
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  if (colour) line += "\x1b[0m";
  return line;
}

std::string LogTimestamp() {
  return LocalTimeText("%Y-%m-%d %H:%M:%S");
}

namespace {
std::string& ProgramNameStorage() {
  static std::string name = "pravellix";
  return name;
}
}  // namespace

void SetProgramName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos && argv0.size() > 1) argv0.remove_prefix(slash + 1);
  if (argv0.empty()) return;
  ProgramNameStorage() = std::string(argv0);
  DefaultLogger().SetName(ProgramNameStorage());
}

const std::string& ProgramName() {
  return ProgramNameStorage();
}

Logger& HttpLogger() {
  static Logger logger("http", LogLevel::Info, LogHandler{});
  return logger;
}

Logger& TcpLogger() {
  static Logger logger("tcp", LogLevel::Info, LogHandler{});
  return logger;
}

Logger& DefaultLogger() {
  static Logger logger(ProgramName(), LogLevel::Info, LogHandler{});
  return logger;
}

}  // namespace pravellix::tunnel
