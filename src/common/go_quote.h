// Double-quoted text with backslash escapes, as the "%q" verb of the program's messages prints it:
// printable characters stay, quotes and backslashes are escaped, control characters use \a \b \f
// \n \r \t \v or \xNN, other unprintable characters \uNNNN or \UNNNNNNNN, and each byte that is
// not valid UTF-8 becomes \xNN.
#pragma once

#include <string>
#include <string_view>

namespace pravellix {

std::string GoQuote(std::string_view text);

}  // namespace pravellix
