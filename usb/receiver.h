// The receive thread's work without the thread. A pass reads what the driver
// holds, advances the frame under assembly and dispatches and signals a frame
// it completes, exactly as one pass of the thread does after its wait; driven
// from the caller's own thread it runs the receive path one driver read at a
// time and deterministically (the receive path's fuzzer does so).
#pragma once

#include <memory>

class FTDI;

namespace tessavo {

// Destroys the receive events that ended threads left for the next ones
// (releaseDrivers calls it once no driver can signal them any more).
void releaseReceiveEvents();

class ReceivePath {
public:
    // A receiver of its own, in the state a starting thread has (no frame
    // under assembly); `logOn` is the thread's log flag.
    ReceivePath(FTDI& instance, bool logOn);
    ~ReceivePath();
    ReceivePath(const ReceivePath&) = delete;
    ReceivePath& operator=(const ReceivePath&) = delete;

    // One pass without the wait. False when the driver reported the link lost:
    // the link is dropped as the thread drops it, and the thread would end.
    bool pass();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessavo
