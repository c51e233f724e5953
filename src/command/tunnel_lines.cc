#include "command/tunnel_lines.h"

#include <array>

#include "common/output.h"
#include "common/terminal_text.h"

namespace pravellix::command {

TunnelLines LinesOfTunnel(std::string_view name) {
  TunnelLines lines;
  lines.prefix = std::string(name) + " | ";
  // Each line leaves as its parts, with no copy of its own: a busy tunnel prints a dozen a request.
  lines.out = [prefix = lines.prefix](std::string_view line) {
    const std::array<std::string_view, 3> parts{prefix, line, "\n"};
    WriteLineParts(1, parts);
  };
  // A finished log line holds its line feed; a coloured one ends with the colour's reset after it,
  // as the process's unprefixed lines do.
  lines.err = [prefix = lines.prefix](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) {
      const std::array<std::string_view, 2> parts{prefix, line};
      WriteLineParts(2, parts);
    } else {
      const std::array<std::string_view, 3> parts{prefix, line, "\n"};
      WriteLineParts(2, parts);
    }
  };
  return lines;
}

void TunnelLines::Failure(const Error& error) const {
  // The text may be a web API's answer: its control bytes are shown, not sent to the terminal.
  StdLogTo(err, EscapeControlBytes(error.Text()));
}

}  // namespace pravellix::command
