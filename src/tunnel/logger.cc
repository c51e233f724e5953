/*
 * Builds log lines and sends them to a logger's own sink or, without one, to standard error. Log
 * drops what the levels exclude, then PiecesOf lays out the line for both routes, and
 * FormatLogLine joins the pieces where a single string is needed. The process-wide loggers are
 * created on first use.
 */
#include "tunnel/logger.h"

#include <array>
#include <ctime>
#include <span>
#include <fmt/format.h>

#include "common/output.h"

namespace pravellix::tunnel {

namespace {

// How each level is written, indexed by its value.
struct LevelLook {
  std::string_view name;
  std::string_view padded;  // the name in the 8 columns a line gives it
  int colour;
  std::string_view colour_start;
};
// The order must follow the numeric values of LogLevel, as LookOf indexes this table directly.
constexpr LevelLook kLevels[] = {
    {"CRITICAL", "CRITICAL", 35, "\x1b[35m"}, {"ERROR", "ERROR   ", 31, "\x1b[31m"},
    {"WARNING", "WARNING ", 33, "\x1b[33m"},  {"NOTICE", "NOTICE  ", 32, "\x1b[32m"},
    {"INFO", "INFO    ", 37, "\x1b[37m"},     {"DEBUG", "DEBUG   ", 36, "\x1b[36m"},
};
constexpr LevelLook kUnknownLevel = {"UNKNOWN", "UNKNOWN ", 0, "\x1b[0m"};

const LevelLook& LookOf(LogLevel level) {
  const auto index = static_cast<size_t>(static_cast<int>(level));
  // A negative level wraps to a huge index, so this one comparison catches both ends: -1 and 6
  // both give kUnknownLevel.
  return index < std::size(kLevels) ? kLevels[index] : kUnknownLevel;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  return LookOf(level).name;
}

int LogLevelColour(LogLevel level) {
  return LookOf(level).colour;
}

Logger::Logger(std::string name, LogLevel level, LogHandler handler)
    : name_(std::move(name)), level_(level), handler_(std::move(handler)) {}

void Logger::SetLevel(LogLevel level) {
  // Both thresholds change together, because Enabled applies the stricter of the two.
  level_ = level;
  handler_.level = level;
}

void Logger::SetOutput(LogSink output) {
  handler_.output = std::move(output);
}

bool Logger::Enabled(LogLevel level) const {
  // Lower values are more severe. With level_ at Info (4) and the handler at Error (1), a Warning
  // (2) passes the first test but fails the second.
  return static_cast<int>(level) <= static_cast<int>(level_) &&
         static_cast<int>(level) <= static_cast<int>(handler_.level);
}

namespace {

// One literal for every caller: the time text is cached per format address.
constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S";

// A line as the pieces it is written from, so that a line for standard error goes into the
// waiting output without being built first.
struct LogLinePieces {
  // Ten is exactly the longest line: eight pieces plus two for colour. Add does not check the
  // bound, and the views must outlive their use.
  std::array<std::string_view, 10> parts;
  size_t count = 0;
  void Add(std::string_view part) { parts[count++] = part; }
  std::span<const std::string_view> View() const { return {parts.data(), count}; }
};

LogLinePieces PiecesOf(std::string_view timestamp, std::string_view logger_name, LogLevel level,
                       std::string_view text, bool colour) {
  LogLinePieces line;
  if (colour) line.Add(LookOf(level).colour_start);
  line.Add(timestamp);
  line.Add(" [");
  line.Add(logger_name);
  line.Add("] ");
  line.Add(LookOf(level).padded);
  line.Add(" ");
  line.Add(text);
  // Text that already ends its line gets no second line feed; the emptiness test must come first,
  // since back() needs a character.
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
  // With a 19-character timestamp the fixed parts take at most 42 bytes, colours included, so 48
  // avoids a reallocation.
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
  // "/opt/tool/" has become "/opt/tool" by now and yields "tool"; a lone "/" is kept whole.
  size_t slash = argv0.rfind('/');
  if (slash != std::string_view::npos && argv0.size() > 1) argv0.remove_prefix(slash + 1);
  if (argv0.empty()) return;
  ProgramNameStorage() = std::string(argv0);
  // The logger holds its own copy of the name, so one created earlier must be renamed too.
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
