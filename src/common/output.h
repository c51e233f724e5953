// Whole-line writes to the standard descriptors. Each line is written whole and in order, so that
// people and programs reading the output see it live and lines of different tasks never mix.
//
// While RunBatchingLines drives an event loop, lines written on that loop's thread wait until the
// loop is about to block (or has run a good number of handlers without blocking) and then leave
// together, one write(2) per run of lines for the same descriptor: a busy tunnel prints a dozen
// lines per request, and every line is still out before the loop next waits. Anywhere else (no
// such loop, another thread, before and after it) a line is written at once, after the lines
// still waiting.
#pragma once

#include <boost/asio/io_context.hpp>

#include <initializer_list>
#include <span>
#include <string_view>

namespace pravellix {

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. Returns false on failure.
bool WriteAll(int fd, std::string_view bytes);

// Writes whole lines (`lines` ends with a line feed) to descriptor 1 or 2, batched as above.
void WriteLines(int fd, std::string_view lines);

// Writes `text` plus a line feed to the process-wide standard output (descriptor 1).
// Native-messaging mode replaces descriptor 1 with a pipe, so these lines follow it there.
void PrintLine(std::string_view text);

// Writes the concatenation of `parts` (ending with a line feed) to descriptor 1 or 2, batched as
// above, without building it first: the relay prints a dozen lines per request, and a string of
// their own for each would cost more than the rest of the line's work.
void WriteLineParts(int fd, std::span<const std::string_view> parts);

// PrintLine of the concatenation of `parts` (a line feed is added).
void PrintLineParts(std::initializer_list<std::string_view> parts);

// Writes every line still waiting. Safe to call anywhere; an exit that skips the loop calls it.
void FlushLines();

// Runs `loop` as io_context::run does, batching the lines written on it as described above.
void RunBatchingLines(boost::asio::io_context& loop);

}  // namespace pravellix
