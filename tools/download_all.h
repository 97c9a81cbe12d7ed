// tessavo download --all DIR: every attached instrument at once, through one
// session each, one file per instrument named by its serial; with --wait
// every instrument that arrives while the tool runs, once each.
#pragma once

#include "tools/command.h"

#include <string>

namespace tessavo::tool {

// --wait [--timeout SECONDS]: how long the tool waits for instruments.
struct WaitChoice {
    bool wait = false;
    long timeoutMs = -1;  // scaled milliseconds; below 0: until Ctrl-C
};

// The exit status is the worst of the instruments': 1 when one failed (or
// none was found, or none arrived), else 3 when a decoder reported faults,
// else 0; 128 + the signal when Ctrl-C aborted a download under way.
int downloadAll(const Globals& globals, const std::string& dir, const WaitChoice& wait = {});

// A file name for the instrument serial `serial` (untrusted: it comes from
// the instrument): letters, digits, '-' and '_' kept, everything else '_';
// "instrument" when nothing is left.
std::string fileNameOfSerial(const std::string& serial);

}  // namespace tessavo::tool
