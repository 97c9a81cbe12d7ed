// The exported data symbols and the receive buffer: the receive state of the
// exports' instance (`ftdi`). Other instances keep theirs in the instance
// record (core/ftdi.h); only core/ includes this header.
#pragma once

#include "core/export.h"
#include "core/ftdi.h"

#include <atomic>
#include <mutex>

extern "C" {
TESSAVO_API extern FTDI ftdi;
// The next received byte begins a frame.
TESSAVO_API extern std::atomic<bool> pocatek;
// Number of bytes in the receive buffer.
TESSAVO_API extern std::atomic<int> wIndex;
// The "WriteEvent" event: the Win32 HANDLE on Windows, the library's own
// event object elsewhere. Neither signalled nor waited on; the receive thread
// closes it when it ends on request.
TESSAVO_API extern void* ghWriteEvent;
// Log flags of the download and the upload thread.
TESSAVO_API extern std::atomic<bool> writeLg;
TESSAVO_API extern std::atomic<bool> writeLog;
// Exported, never used.
TESSAVO_API extern int output;
}

// Bytes received since the start of the current frame (receive thread only).
extern unsigned char rxBuffer[kRxBufferSize];

namespace tessavo {
// The reply state's lock of the exports' instance (usb/reply_state.h).
std::mutex& exportedReplyLock();

// Closes "WriteEvent" once; later calls do nothing.
void closeWriteEvent();

// Set by the Windows entry point when the library is detached because the
// process is ending: the system has then already ended every other thread,
// wherever it stood (holding a lock, say), so the unload neither waits for
// them nor takes what they may hold; the process's end frees the rest.
extern std::atomic<bool> processExiting;
}
