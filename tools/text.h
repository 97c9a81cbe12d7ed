// Texts of the buffers for people: names stand in the buffers in the
// instrument's code page, Windows-1250.
#pragma once

#include <string>

namespace tessavo::tool {

// Windows-1250 text as UTF-8. Control bytes and bytes without a character are
// shown as \xNN; with `forJson`, bytes without a character become U+FFFD.
std::string utf8(const std::string& text, bool forJson = false);

}  // namespace tessavo::tool
