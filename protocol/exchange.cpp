// The command exchange: every command to the instrument is one frame and one
// awaited reply.
#include "core/ftdi.h"

#include "core/platform.h"

// The reply state is reset by SendUSB, and the receive thread stores the
// decoded reply in `lastResponse` before it signals `dataEvent`. The event is
// not cleared before the send: a signal left from an earlier frame ends the
// wait at once and `lastResponse` (255 after the reset) shows that no reply came.
int FTDI::exchange(const unsigned char* bytes, int count, int timeoutMs, bool waitIfUnsent, bool* signalled)
{
    const bool sent = SendUSB(bytes, count);
    bool answered = false;
    if (sent || waitIfUnsent)
        answered = dataEvent->wait(timeoutMs) == tessavo::WaitResult::Signalled;
    if (signalled != nullptr)
        *signalled = answered;
    return lastResponse.load();
}
