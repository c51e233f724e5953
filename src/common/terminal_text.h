// Text that came from the network, on its way to a terminal: whoever sent it must not be able to
// move the cursor, clear the screen or set the window title of the user reading it, so control
// bytes are shown, not sent.
#pragma once

#include <string>
#include <string_view>

namespace pravellix {

// `text` with each byte of a control character written as \xNN (two lower-case hex digits): the
// bytes below 0x20 except tab and line feed, DEL (0x7f), the two bytes of each C1 control
// (U+0080 to U+009F) and every byte that is not part of valid UTF-8 (a lone 0x9b is a control
// sequence introducer to some terminals). Everything else, printable ASCII, tab, line feed and
// valid UTF-8 alike, stays byte for byte: plain text comes out unchanged.
std::string EscapeControlBytes(std::string_view text);

}  // namespace pravellix
