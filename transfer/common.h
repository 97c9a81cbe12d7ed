// Pieces shared by the download and the upload.
#pragma once

#include "core/ftdi.h"

#include <atomic>
#include <memory>
#include <string>

namespace tessavo::transfer {

// Switches the instrument back to the old mode as the last command of a
// procedure, flagged as the closing switch that the library waits for
// before it closes the device.
bool switchOldClosing(FTDI& f);

// Ends the transfer with `text`, then (after `pauseMs`) switches the
// instrument back to the old mode; a start in between waits for the switch.
void endThenSwitchOld(FTDI& f, const std::string& text, int pauseMs = 0);

// Starts a transfer thread unless the one in `slot` still runs and has not
// decided to end (`ending`). The caller holds transferLock. The thread owns
// its argument. False with the system's error code when it cannot start.
bool startWorker(std::unique_ptr<tessavo::Thread>& slot, bool& ending, tessavo::Thread::Procedure procedure, FTDI& f,
                 long* error);

// A transfer thread whose procedure failed asks whether it may end. False
// when a start has meanwhile handed it a new request (`requested` set): it
// serves that one instead. Otherwise `ending` is set, so the next start
// creates a new thread.
bool mayEnd(FTDI& f, const std::atomic<bool>& requested, bool& ending);

// Old-link uploads: encodes the import buffer into the page store on the
// caller's thread. False (with the log line of the failure) when the encoder
// threw.
bool encodeImport(FTDI& f);

}  // namespace tessavo::transfer
