// tessavo download --all DIR: every attached instrument at once, through one
// session each, one file per instrument named by its serial.
#pragma once

#include "tools/command.h"

#include <string>

namespace tessavo::tool {

// The exit status is the worst of the instruments': 1 when one failed (or
// none was found), else 3 when a decoder reported faults, else 0.
int downloadAll(const Globals& globals, const std::string& dir);

// A file name for the instrument serial `serial` (untrusted: it comes from
// the instrument): letters, digits, '-' and '_' kept, everything else '_';
// "instrument" when nothing is left.
std::string fileNameOfSerial(const std::string& serial);

}  // namespace tessavo::tool
