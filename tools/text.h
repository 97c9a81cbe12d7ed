// Texts for the terminal: names from the instrument (Windows-1250) as UTF-8,
// and messages made safe to print as one UTF-8 line.
#pragma once

#include <cstdint>
#include <string>

namespace tessavo::tool {

// Windows-1250 text as UTF-8. Control bytes and bytes the code page has no
// character for are shown as \xNN; `replace` gives U+FFFD for the latter
// instead and keeps control bytes other than NUL as they are (JSON escapes
// them itself).
std::string fromInstrument(const std::string& text, bool replace = false);

// A message as one line of UTF-8: valid UTF-8 stays as it is, a byte that
// does not start a valid sequence is taken as Windows-1250 (a name that
// reached the message unconverted), and control bytes become \xNN.
std::string printable(const std::string& message);

}  // namespace tessavo::tool
