// Transfer to the instrument: taking the import buffer, the start (with the
// encoder for old-link instruments), the upload thread and its procedures.
#include "core/clock.h"
#include "transfer/common.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>

using tessavo::sleepMs;

namespace {

// Whether the instance may take a new import buffer now (the caller holds
// transferLock); the refusal is logged.
bool mayTakeImport(FTDI& f, const char* caller)
{
    if (f.fromTransfer.load() || f.toTransfer.load()) {
        f.logf("%s refused: a transfer is running", caller);
        return false;
    }
    f.log(caller);
    return true;
}

// Empties the data buffer for the import buffer (the caller holds dataLock).
void dropData(FTDI& f)
{
    f.dataLength.store(0);
    f.dataBuffer.reset();
    f.dataCapacity.store(0);
    f.dataIsDownload.store(false);
}

}  // namespace

// The buffer belongs to a running transfer (the encoder, the data frames of
// an upload, the decoder or the data frames of a download): a host that hands
// over new data meanwhile is refused instead of pulling it from under them.
int FTDI::SetKavloData(const unsigned char* source, int size)
{
    std::lock_guard<std::mutex> lock(transferLock);
    if (!mayTakeImport(*this, "SetKavloData"))
        return -1;
    std::lock_guard<std::mutex> data(dataLock);
    dropData(*this);
    if (size < 0)
        size = 0;
    try {
        // Bytes the copy below fills are not zeroed first.
        const size_t allocated = static_cast<size_t>(size > 0 ? size : 1);
        dataBuffer = size > 0 && source != nullptr ? std::make_unique_for_overwrite<unsigned char[]>(allocated)
                                                   : std::make_unique<unsigned char[]>(allocated);
    } catch (const std::bad_alloc&) {
        log("       ... FAIL");
        return -1;
    }
    if (size > 0 && source != nullptr)
        std::memcpy(dataBuffer.get(), source, static_cast<size_t>(size));
    dataCapacity.store(size);
    dataLength.store(size);
    log("       ... OK");
    return size;
}

int FTDI::adoptKavloData(std::vector<unsigned char>& bytes)
{
    // An empty buffer has no storage to take over: it takes the copy's way,
    // which copies nothing. One past what an int counts is no buffer a
    // transfer could describe.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return bytes.empty() ? SetKavloData(nullptr, 0) : -1;
    std::lock_guard<std::mutex> lock(transferLock);
    if (!mayTakeImport(*this, "SetKavloData (taken over)"))
        return -1;
    std::lock_guard<std::mutex> data(dataLock);
    dropData(*this);
    const int size = static_cast<int>(bytes.size());
    dataBuffer = tessavo::DataBuffer::adopting(std::move(bytes));
    bytes.clear();
    dataCapacity.store(size);
    dataLength.store(size);
    log("       ... OK");
    return size;
}

bool FTDI::releaseKavloData()
{
    std::lock_guard<std::mutex> lock(transferLock);
    if (fromTransfer.load() || toTransfer.load())
        return false;
    std::lock_guard<std::mutex> data(dataLock);
    dropData(*this);
    return true;
}

bool FTDI::startTransferToKavlo()
{
    // The conditions, the encoder and the request are one step: of two starts
    // at once, exactly one finds the library idle.
    std::unique_lock<std::mutex> lock(transferLock);
    // The answer is what this call found or did, never the flag read after
    // the upload thread was woken: a fast upload may have ended by then, and
    // a host that read 0 would upload a second time. An upload that already
    // runs answers 1 and is left alone.
    const bool running = toTransfer.load();
    bool started = false;
    const bool canStart = initialized.load() && !textOf(linkName).empty() && !fromTransfer.load() && !running;
    // A data frame of a new-link upload carries maxPacketSize - 10 bytes: with
    // no packet size it would carry nothing and the upload could never end.
    const bool noPacketSize = canStart && newLink.load() && maxPacketSize.load() <= 0;
    if (noPacketSize)
        setLastError("ERR: Instrument reported no packet size, upload refused.");
    if (canStart && !noPacketSize) {
        waitClosingSwitchLocked();
        if (!newLink.load()) {
            std::lock_guard<std::mutex> data(dataLock);
            if (!tessavo::transfer::encodeImport(*this))
                return false;
        }
        long error = 0;
        if (!tessavo::transfer::startWorker(toThread, toThreadEnding, StartTransferTo, *this, &error)) {
            char text[128];
            std::snprintf(text, sizeof text, "SCM:Error while creating TO-transfer thread.  dwError = %li", error);
            log(text);
            setLastError(text);
            return false;
        }
        abortRequested.store(false);
        maxProgress.store(0);
        lastPage.store(0);
        toTransfer.store(true);
        started = true;
        toWake->set();
    }
    lock.unlock();
    const bool yes = started || running;
    logf("Transfer to Kavlo started ... %s", yes ? "Yes" : "No");
    return yes;
}

unsigned StartTransferTo(void* argument)
{
    const std::unique_ptr<thread_arg_t> arg(static_cast<thread_arg_t*>(argument));
    FTDI* f = arg->instance;
    f->writeLog.store(arg->logEnabled);
    const bool lg = arg->logEnabled;
    f->logWith(lg, "TRANSFER thread started. (TO device)");
    for (;;) {
        if (f->exitRequested.load()) {
            f->logWith(lg, "TRANSFER thread finish. (TO device)");
            return 0;
        }
        while (!f->toTransfer.load()) {
            f->toWake->wait(100);
            if (f->exitRequested.load())
                return 0;
        }
        const bool ok = f->newLink.load() ? DoTransfNew(f) : DoTransfOld(f);
        if (!ok && tessavo::transfer::mayEnd(*f, f->toTransfer, f->toThreadEnding)) {
            f->logWith(lg, "TRANSFER TO thread finished with errors! (TO device)");
            return 0;
        }
    }
}

bool DoTransfOld(FTDI* f)
{
    const bool lg = f->writeLog.load();
    int page = 0;
    int errors = 0;
    int timeouts = 0;
    for (;;) {
        if (f->abortRequested.load()) {
            f->setEndTransfer("OK - Transfer ABORTED");
            return false;
        }
        const int r = f->sendOnePage(page);
        if (r == 0x03) {
            page += 4;
            errors = 0;
            timeouts = 0;
        } else if (r == 0xF3) {
            if (++errors > 5) {
                f->setEndTransfer("ERR: KAVLO reported error while writing page");
                return false;
            }
            timeouts = 0;
        } else {
            if (!f->initialized.load()) {
                f->logWith(lg, "Writing to KAVLO (OLD): USB is not initialized, exiting... ");
                f->setEndTransfer("ERR: USB not initialized error");
                return false;
            }
            sleepMs(50);
            if (timeouts <= 5) {
                ++timeouts;
            } else {
                f->setEndTransfer("ERR: Send PAGE timeout");
                return false;
            }
        }
        if (page > 8190) {
            f->reinitKavlo();
            f->setEndTransfer("OK");
            return true;
        }
    }
}

namespace {

// The upload ends as the host's abort asks: the instrument is told to drop
// what it has received and switched back to the old mode.
bool endAsAborted(FTDI* f)
{
    f->closingSwitch.store(true);
    f->setEndTransfer("OK - Transfer ABORT requested");
    f->sendAbortData();
    f->sendSwitchModeOld();
    f->closingSwitch.store(false);
    return true;
}

// New starts of an upload after an unconfirmed data frame, at most.
constexpr int kUploadRestarts = 5;

// After an unconfirmed data frame its answer may still be on the way (late,
// or behind the frame that ended the wait). It is let in before the switch
// back, which would take it for its own answer, or would leave its new-mode
// bytes in front of the replies that the preparation waits for. The line is
// settled once it has been quiet for two seconds (ten frames at most).
void letTheLineSettle(FTDI* f)
{
    constexpr int kQuietMs = 2000;
    constexpr int kMostFrames = 10;
    for (int i = 0; i < kMostFrames && !f->abortRequested.load(); ++i)
        if (f->dataEvent->wait(kQuietMs) != tessavo::WaitResult::Signalled)
            return;
}

}  // namespace

// A data frame carries no offset: the instrument appends whatever frame it
// hears. A frame sent again because its answer was lost, garbled or late, or
// because another frame ended its wait, may be stored twice, and nothing on
// the wire tells a repeat from new data. So an unconfirmed frame is never
// sent again. The attempt is given up and the upload starts over from the
// write preparation, which starts the instrument's copy afresh (it stores
// nothing before the end of data). "OK" therefore follows an attempt in which
// every data frame went out once and was answered 0x2C. The retry count
// bounds the new starts of the whole upload; each costs a preparation and
// the frames sent so far again.
bool DoTransfNew(FTDI* f)
{
    const bool lg = f->writeLog.load();
    for (int restarts = 0;; ++restarts) {
        int total = 0;
        int frame = 0;
        if (!f->sendWritePrepare(total, frame)) {
            f->setEndTransfer("ERR: PrepareData failed.");
            return false;
        }
        sleepMs(200);
        if (!f->sendSwitchModeNew()) {
            f->setEndTransfer("ERR: Switch to NEW mode failed.");
            return false;
        }
        sleepMs(300);
        int sent = 0;
        int unconfirmed = -1;  // the answer that spoilt this attempt
        do {
            if (f->abortRequested.load())
                return endAsAborted(f);
            const int n = std::min(total - sent, frame);
            const int r = f->sendWriteData(sent, n);
            if (r == 0x2C) {
                sent += n;
            } else if (r == 0xEE) {
                // The instrument gave the upload up in the new mode; it is brought
                // back like after the other ends, or the next session would find
                // it at the wrong speed and framing.
                f->logWith(lg, "Error from KAVLO, ending");
                tessavo::transfer::switchOldClosing(*f);
                f->setEndTransfer("Error from KAVLO!");
                return false;
            } else {
                if (!f->initialized.load()) {
                    f->logWith(lg, "Reading from KAVLO (NEW): USB is not initialized, exiting... ");
                    f->setEndTransfer("ERR: USB not initialized error");
                    return false;
                }
                unconfirmed = r;
            }
        } while (unconfirmed < 0 && sent < total);
        if (unconfirmed < 0)
            break;
        if (f->abortRequested.load())
            return endAsAborted(f);
        if (restarts >= kUploadRestarts) {
            tessavo::transfer::switchOldClosing(*f);
            f->setEndTransfer("ERR: Write DATA timeout");
            return false;
        }
        f->logfWith(lg, "Data frame at %i not confirmed (%02X): the upload starts over", sent, unconfirmed);
        letTheLineSettle(f);
        if (f->abortRequested.load())
            return endAsAborted(f);
        f->sendSwitchModeOld();
        if (!f->initialized.load()) {
            f->logWith(lg, "Writing to KAVLO (NEW): USB is not initialized, exiting... ");
            f->setEndTransfer("ERR: USB not initialized error");
            return false;
        }
    }
    // The instrument stores the data only on the end of data: an unconfirmed
    // end is sent again (a repeated end adds nothing), and never ends as
    // "OK". An abort is seen after each send.
    for (int endRetries = 0; !f->sendEndData();) {
        f->logWith(lg, "send EndDB error... ");
        if (f->lastResponse.load() == 0xEE) {
            f->logWith(lg, "Error from KAVLO, ending");
            tessavo::transfer::switchOldClosing(*f);
            f->setEndTransfer("Error from KAVLO!");
            return false;
        }
        if (!f->initialized.load()) {
            f->logWith(lg, "Reading from KAVLO (NEW): USB is not initialized, exiting... ");
            f->setEndTransfer("ERR: USB not initialized error");
            return false;
        }
        if (f->abortRequested.load())
            return endAsAborted(f);
        if (++endRetries > 5) {
            tessavo::transfer::switchOldClosing(*f);
            f->setEndTransfer("ERR: End DATA timeout");
            return false;
        }
    }
    const bool ok = tessavo::transfer::switchOldClosing(*f);
    f->setEndTransfer(ok ? "OK" : "OK - Switch to OLD mode err... ");
    return true;
}
