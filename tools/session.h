// A session with the instrument as the commands identify, download and
// upload hold it: the driver chosen from --driver or TESSAVO_DRIVER, the
// first device opened and the instrument identified (bringing back one that
// a host left in the new mode), the user's interrupt, and the end of a
// session.
#pragma once

#include "tools/command.h"

#include <string>

namespace tessavo::tool {

enum class DriverKind { Default, D2xx, Tty, Sim };

struct DriverChoice {
    DriverKind kind = DriverKind::Default;
    std::string argument;  // the library, the path or the emulator's options
};

// Reads the driver value; a value that names no driver, or emulator options
// that do not parse, are a usage error (UsageError).
DriverChoice parseDriver(const Globals& globals);

// What the session does with the instrument: a session that writes to it
// identifies fully, whatever the tool remembers of the instrument.
enum class Access { Read, Write };

// Installs the driver, opens the first device and identifies the
// instrument. False, with the reason printed, when there is none.
bool openInstrument(const Globals& globals, Access access = Access::Read);

// A text the library hands out through one of its string getters.
std::string libraryText(int (*getter)(char*, int));

// Ends of transfers: "OK" and "OK - Empty DB" are the only successes.
bool successfulEnd(const std::string& end);

// Waits until a procedure's closing switch to the old mode is done, so that
// the tool's exit never cuts it short.
void waitForClosingSwitch();

// Ctrl-C, SIGTERM and SIGHUP: caught from here on; the signal's number once one came.
void catchInterrupts();
int interruptSignal();
// The exit status for an interrupt (128 + the signal's number).
int interruptedStatus();

}  // namespace tessavo::tool
