/*
 * Takes the shortcut's result as the claim and the general reader's as the reference. Only when
 * ReadPlainControlMessage takes a message does the same text go through ControlValueReader and
 * ControlMessageFromJson, after which length and fields are compared.
 */
#include "control_readers_fuzz_entry.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tunnel/control_message.h"
#include "tunnel/control_value_reader.h"

namespace pravellix::tunnel {
namespace {

[[noreturn]] void ReadersBroken(const char* what) {
  std::fprintf(stderr, "control readers: %s\n", what);
  std::abort();
}

}  // namespace

int ControlReadersFuzzOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ControlMessage fast;
  const size_t fast_used = ReadPlainControlMessage(text, fast);
  if (fast_used == 0) return 0;
  if (fast_used > text.size()) ReadersBroken("the shortcut used more bytes than it was given");

  ControlValueReader reader;
  Error syntax;
  // Gets the whole text rather than the first fast_used bytes, so running past the message's end
  // shows: if the shortcut took 40 of 60 bytes, this must return 40 too.
  const size_t used = reader.Write(text, syntax);
  if (syntax) ReadersBroken("the general reader refuses what the shortcut took");
  if (!reader.done()) ReadersBroken("the general reader wants more than the shortcut took");
  if (used != fast_used) ReadersBroken("the readers end the message at different bytes");
  auto [general, decode_error] = ControlMessageFromJson(reader.Value());
  if (decode_error) ReadersBroken("the general decoding fails where the shortcut succeeded");
  if (!(general == fast)) ReadersBroken("the readers decode different fields");
  return 0;
}

}  // namespace pravellix::tunnel
