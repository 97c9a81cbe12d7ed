// The command exchange: every command to the instrument is one frame and one
// awaited reply.
#include "core/ftdi.h"

#include "core/platform.h"

#include <algorithm>

// The reply state is reset by SendUSB, and the receive thread stores the
// decoded reply in `lastResponse` before it signals `dataEvent`. The send
// also clears a signal left by a frame that nothing waited for, so the wait
// ends by this command's answer (or by a frame that arrives while it waits),
// never at once by an earlier frame's signal.
int FTDI::exchange(const unsigned char* bytes, int count, int timeoutMs, bool waitIfUnsent, bool* signalled,
                   bool abortable)
{
    const bool sent = SendUSB(bytes, count);
    bool answered = false;
    if ((sent || waitIfUnsent) && !abortable) {
        answered = dataEvent->wait(timeoutMs) == tessavo::WaitResult::Signalled;
    } else if (sent || waitIfUnsent) {
        // The same time-out in slices, the abort read between them.
        constexpr int kSliceMs = 50;
        for (int waited = 0; waited < timeoutMs && !answered && !abortRequested.load(); waited += kSliceMs)
            answered = dataEvent->wait(std::min(kSliceMs, timeoutMs - waited)) == tessavo::WaitResult::Signalled;
    }
    if (signalled != nullptr)
        *signalled = answered;
    return lastResponse.load();
}
