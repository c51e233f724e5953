#include "tunnel/logger.h"

#include <array>
#include <ctime>
#include <span>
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

namespace {

// One literal for every caller: the time text is cached per format address.
constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S";

// A line as the pieces it is written from, so that a line for standard error goes into the
// waiting output without being built first.
struct LogLinePieces {
  std::array<std::string_view, 10> parts;
  size_t count = 0;
  void Add(std::string_view part) { parts[count++] = part; }
  std::span<const std::string_view> View() const { return {parts.data(), count}; }
};

// The level's colour code and its name padded to 8 columns, as FormatLogLine writes them.
std::string_view ColourStart(LogLevel level) {
  switch (level) {
    case LogLevel::Critical:
      return "\x1b[35m";
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Warning:
      return "\x1b[33m";
    case LogLevel::Notice:
      return "\x1b[32m";
    case LogLevel::Info:
      return "\x1b[37m";
    case LogLevel::Debug:
      return "\x1b[36m";
  }
  return "\x1b[0m";
}

std::string_view PaddedLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Critical:
      return "CRITICAL";
    case LogLevel::Error:
      return "ERROR   ";
    case LogLevel::Warning:
      return "WARNING ";
    case LogLevel::Notice:
      return "NOTICE  ";
    case LogLevel::Info:
      return "INFO    ";
    case LogLevel::Debug:
      return "DEBUG   ";
  }
  return "UNKNOWN ";
}

LogLinePieces PiecesOf(std::string_view timestamp, std::string_view logger_name, LogLevel level,
                       std::string_view text, bool colour) {
  LogLinePieces line;
  if (colour) line.Add(ColourStart(level));
  line.Add(timestamp);
  line.Add(" [");
  line.Add(logger_name);
  line.Add("] ");
  line.Add(PaddedLevelName(level));
  line.Add(" ");
  line.Add(text);
  if (text.empty() || text.back() != '\n') line.Add("\n");
  if (colour) line.Add("\x1b[0m");
  return line;
}

}  // namespace

void Logger::Log(LogLevel level, std::string_view text) const {
  if (!Enabled(level)) return;
  const std::string& timestamp = LocalTimeText(kTimestampFormat);
  if (handler_.output) {
    handler_.output(FormatLogLine(timestamp, name_, level, text, handler_.colour));
  } else {
    WriteLineParts(2, PiecesOf(timestamp, name_, level, text, handler_.colour).View());
  }
}

std::string FormatLogLine(std::string_view timestamp, std::string_view logger_name, LogLevel level,
                          std::string_view text, bool colour) {
  std::string line;
  line.reserve(text.size() + logger_name.size() + 48);
  const LogLinePieces pieces = PiecesOf(timestamp, logger_name, level, text, colour);
  for (std::string_view part : pieces.View()) line.append(part);
  return line;
}

std::string LogTimestamp() {
  return LocalTimeText(kTimestampFormat);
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
