// Feeds arbitrary program paths to the manifest installer's text side: path cleaning and joining,
// HTML escaping and the rendering of the embedded template. Nothing is written to disk. Shared by
// the libFuzzer target and the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pravellix::browser {

// The input is the path the program was invoked by; a relative one is joined to a fixed working
// directory, as the installer does. Aborts when an invariant breaks:
// - the path is absolute and clean (cleaning it again changes nothing);
// - when the path is valid UTF-8 without control characters or backslashes, the manifest is valid
//   JSON whose "path" is the escaped path. (A backslash is copied as it is and starts a JSON
//   escape, and a control character is not allowed in a JSON string: for those only the absence
//   of crashes is checked.)
// Always returns 0.
int ManifestPathFuzzOneInput(const uint8_t* data, size_t size);

}  // namespace pravellix::browser
