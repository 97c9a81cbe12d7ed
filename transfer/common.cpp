// What both transfer directions share: the end of a transfer, the abort
// request, the progress value, and waiting for a procedure's closing switch.
#include "transfer/common.h"

#include "core/clock.h"

#include <cmath>

void FTDI::setEndTransfer(const std::string& text)
{
    setLastError(text);
    logf("End transfer: %s", text.c_str());
    toTransfer.store(false);
    fromTransfer.store(false);
}

void FTDI::SetAbort()
{
    abortRequested.store(true);
    log("ABORT requested!");
}

int FTDI::getTransferVal()
{
    int v = 1;
    const int received = dataReceived.load();
    const int page = lastPage.load();
    if (newLink.load()) {
        const int expected = 7000 * (100 - dbStatus.load());
        const int length = dataLength.load();
        if (fromTransfer.load() && expected > 0)
            v = static_cast<int>(std::trunc(static_cast<double>(received) / expected * 100.0));
        else if (toTransfer.load() && length > 0)
            v = static_cast<int>(static_cast<int64_t>(page) * 100 / length);
    } else {
        v = fromTransfer.load() ? page * 100 / 2049 : page * 100 / 8192;
    }
    if (v > 100)
        v = 100;
    if (v == 0)
        v = 1;
    // Only the host's polling thread writes the maximum.
    int seen = maxProgress.load();
    while (v > seen && !maxProgress.compare_exchange_weak(seen, v)) {
    }
    return maxProgress.load() + (preparing.load() ? 1000 : 0);
}

namespace tessavo::transfer {

bool switchOldClosing(FTDI& f)
{
    f.closingSwitch.store(true);
    const bool ok = f.sendSwitchModeOld();
    f.closingSwitch.store(false);
    return ok;
}

void endThenSwitchOld(FTDI& f, const std::string& text, int pauseMs)
{
    f.closingSwitch.store(true);
    f.setEndTransfer(text);
    if (pauseMs > 0)
        sleepMs(pauseMs);
    f.sendSwitchModeOld();
    f.closingSwitch.store(false);
}

bool startWorker(std::unique_ptr<tessavo::Thread>& slot, bool& ending, tessavo::Thread::Procedure procedure, FTDI& f,
                 long* error)
{
    if (slot && slot->running() && !ending)
        return true;
    if (slot)
        slot->join();  // it has ended, or is about to: release it before the new one
    slot = std::make_unique<tessavo::Thread>();
    ending = false;
    auto* argument = new thread_arg_t{&f, f.logEnabled.load()};
    if (!slot->start(procedure, argument)) {
        delete argument;
        *error = slot->lastError();
        return false;
    }
    f.transferThreadId.store(slot->id());
    return true;
}

bool mayEnd(FTDI& f, const std::atomic<bool>& requested, bool& ending)
{
    std::lock_guard<std::mutex> lock(f.transferLock);
    if (requested.load())
        return false;  // a start has handed this thread a new transfer already
    ending = true;
    return true;
}

}  // namespace tessavo::transfer
