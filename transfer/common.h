// Pieces shared by the download and the upload.
#pragma once

#include "core/ftdi.h"

#include <memory>
#include <string>

namespace tessavo::transfer {

// A start waits while the previous procedure's closing switch to the old
// mode is still under way, bounded by that command's time-out.
void waitForClosingSwitch(FTDI& f);

// Ends the transfer with `text`, then (after `pauseMs`) switches the
// instrument back to the old mode; a start in between waits for the switch.
void endThenSwitchOld(FTDI& f, const std::string& text, int pauseMs = 0);

// Starts a transfer thread unless the one in `slot` still runs. The thread
// owns its argument. False with the system's error code when it cannot start.
bool startWorker(std::unique_ptr<tessavo::Thread>& slot, tessavo::Thread::Procedure procedure, FTDI& f, long* error);

// Old-link uploads: encodes the import buffer into the page store on the
// caller's thread. False (with the log line of the failure) when the encoder
// threw.
bool encodeImport(FTDI& f);

}  // namespace tessavo::transfer
