// Where the lines of one tunnel go when a process runs several: every line that belongs to the
// tunnel, on standard output and standard error, starts with the tunnel's name ("web | ..."), so a
// reader can tell the tunnels apart. The process's own lines carry no prefix.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/std_log.h"
#include "tunnel/join.h"

namespace pravellix::command {

struct TunnelLines {
  std::string prefix;     // "NAME | "
  tunnel::LineSink out;   // one line (without its line feed) on standard output
  LogSink err;            // one finished log line (with its line feed) on standard error

  // The fatal line the `tunnel` command would end with, as a line of this tunnel's.
  void Failure(const Error& error) const;
};

TunnelLines LinesOfTunnel(std::string_view name);

}  // namespace pravellix::command
