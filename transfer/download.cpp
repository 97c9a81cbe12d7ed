// Transfer from the instrument: the start, the download thread and its two
// procedures, and copying the result out.
#include "core/clock.h"
#include "transfer/common.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

using tessavo::sleepMs;

namespace {

// How long a download waits for the instrument to make progress: as long as
// it waits for a silent instrument, the request and six repeats that each
// wait out their time-out. An instrument that answers without progress (the
// same block again, progress reports alone, data frames without data) ends
// the download when that time has passed, with the silent case's end text.
constexpr int64_t kOldProgressMs = 7 * 5000;
constexpr int64_t kNewProgressMs = 7 * 3000;
// An old instrument may answer with progress reports for a long time before
// (or between) its blocks: a report higher than any since the last new block
// is progress too. Reports alone keep a download going for at most this long
// without a new block, however they rise.
constexpr int64_t kOldReportsOnlyMs = 10 * 60 * 1000;

}  // namespace

bool FTDI::startTransferFromKavlo()
{
    // The conditions and the request are one step: of two starts at once,
    // exactly one finds the library idle.
    std::lock_guard<std::mutex> lock(transferLock);
    if (!initialized.load() || textOf(linkName).empty() || toTransfer.load() || fromTransfer.load())
        return false;
    waitClosingSwitchLocked();

    {
        // The old buffer goes first, so that two never coexist; the length
        // keeps its old value meanwhile (readers never see an intermediate
        // one), and the copies wait for the lock.
        std::lock_guard<std::mutex> data(dataLock);
        dataBuffer.reset();
        dataCapacity.store(0);
        dataIsDownload.store(false);
        dataReceived.store(0);
        dataOverflow.store(false);
        try {
            // Zero-filled, yet resident only as far as data frames fill it.
            dataBuffer = tessavo::DataBuffer::zeroed(kDataBufferCapacity);
        } catch (const std::bad_alloc&) {
            dataLength.store(0);
            log("Download buffer cannot be allocated.");
            return false;
        }
        dataCapacity.store(kDataBufferCapacity);
        dataIsDownload.store(true);
        dataLength.store(kDataBufferCapacity);
    }

    long error = 0;
    if (!tessavo::transfer::startWorker(fromThread, fromThreadEnding, StartTransferFrom, *this, &error)) {
        logf("SCM:Error while creating FROM-transfer thread.  dwError = %li", error);
        return false;
    }
    // An abort honoured by an earlier procedure must not end this transfer.
    abortRequested.store(false);
    maxProgress.store(0);
    lastPage.store(0);
    fromTransfer.store(true);
    fromWake->set();
    // Started: 1, however soon the download ends (the flag may read false
    // again already).
    return true;
}

unsigned StartTransferFrom(void* argument)
{
    const std::unique_ptr<thread_arg_t> arg(static_cast<thread_arg_t*>(argument));
    FTDI* f = arg->instance;
    f->writeLg.store(arg->logEnabled);
    const bool lg = arg->logEnabled;
    f->logWith(lg, "TRANSFER thread started. (FROM device)");
    for (;;) {
        if (f->exitRequested.load()) {
            f->logWith(lg, "TRANSFER thread finish. (FROM device)");
            return 0;
        }
        while (!f->fromTransfer.load()) {
            f->fromWake->wait(100);
            if (f->exitRequested.load())
                return 0;
        }
        const bool ok = f->newLink.load() ? DoTransferNew(f) : DoTransferOld(f);
        if (!ok && tessavo::transfer::mayEnd(*f, f->fromTransfer, f->fromThreadEnding)) {
            f->logWith(lg, "TRANSFER thread finished with errors! (FROM device)");
            return 0;
        }
    }
}

// Only an answer to a next-page request ends a run of repeats: an
// instrument that answers the repeat requests alone (the last block again
// and again) makes no progress, and six repeats in a row end the download
// as a silent one would.
bool DoTransferOld(FTDI* f)
{
    const bool lg = f->writeLg.load();
    f->pages.clear();
    if (!f->sendStartTransfer()) {
        f->setEndTransfer("ERR: sendStartTransfer()");
        return false;
    }
    sleepMs(500);
    int r = f->sendNextPage();
    bool answersNext = true;  // r is the answer to a next-page request
    int repeats = 0;
    // The page store grows by the receive thread only while a request
    // waits, so it is read here, between the requests, undisturbed.
    size_t stored = f->pages.size();
    tessavo::Deadline progress(kOldProgressMs);
    tessavo::Deadline reportsOnly(kOldReportsOnlyMs);
    int highestReport = -1;  // since the last new block
    for (;;) {
        if (f->abortRequested.load()) {
            f->setEndTransfer("OK - Transfer ABORTED");
            return false;
        }
        if (r == 0x02 || r == 0xA0) {
            // A report's value is in lastPage; only the receive thread's
            // next decoder changes it, and no request is out now.
            const int report = r == 0xA0 ? f->lastPage.load() : -1;
            if (f->pages.size() != stored) {
                stored = f->pages.size();
                highestReport = -1;
                progress = tessavo::Deadline(kOldProgressMs);
                reportsOnly = tessavo::Deadline(kOldReportsOnlyMs);
            } else if (report > highestReport && !reportsOnly.expired()) {
                highestReport = report;
                progress = tessavo::Deadline(kOldProgressMs);
            } else if (progress.expired() || reportsOnly.expired()) {
                f->logWith(lg, "Reading from KAVLO (OLD): no new block, ending");
                f->setEndTransfer("ERR: Get PAGE timeout");
                return false;
            }
            if (answersNext)
                repeats = 0;
            r = f->sendNextPage();
            answersNext = true;
            continue;
        }
        if (r == 0x14) {
            const bool ok = f->decodeFieldsData();
            f->setEndTransfer(ok ? "OK" : "ERR: Conversion v1.6 error.");
            return ok;
        }
        if (!f->initialized.load()) {
            f->logWith(lg, "Reading from KAVLO (OLD): USB is not initialized, exiting... ");
            f->setEndTransfer("ERR: USB not initialized error");
            return false;
        }
        f->logWith(lg, "Timeout. sending LAST PAGE");
        r = f->sendLastPage();
        answersNext = false;
        if (++repeats == 6) {
            f->setEndTransfer("ERR: Get PAGE timeout");
            return false;
        }
    }
}

bool DoTransferNew(FTDI* f)
{
    const bool lg = f->writeLg.load();
    const int status = f->sendNewDbStatus();
    if (status == -1) {
        f->setEndTransfer("ERR: sendNewDbStatus()");
        return false;
    }
    if (status == 100) {
        f->setEndTransfer("OK - Empty DB");
        return true;
    }
    sleepMs(200);
    if (!f->sendSwitchModeNew()) {
        f->setEndTransfer("ERR: Switch to NEW mode failed.");
        return false;
    }
    sleepMs(300);
    // As in the old procedure, only the answer to a data request ends a run
    // of resend requests: a frame that answers a resend is the last one
    // again.
    int r = f->sendGetDbData();
    bool answersRequest = true;
    int repeats = 0;
    int received = f->dataReceived.load();
    tessavo::Deadline progress(kNewProgressMs);
    for (;;) {
        if (f->abortRequested.load()) {
            f->sendAbortData();
            tessavo::transfer::endThenSwitchOld(*f, "OK - Transfer ABORT requested.");
            return true;
        }
        if (r == 0x25) {
            if (f->dataOverflow.load()) {
                // The buffer is full and the instrument sends on: what was
                // kept is incomplete, and the stream is told to stop.
                f->logWith(lg, "Reading from KAVLO (NEW): data buffer full, ending");
                f->sendAbortData();
                tessavo::transfer::endThenSwitchOld(*f, "ERR: Data buffer overflow", 200);
                return false;
            }
            if (f->dataReceived.load() != received) {
                received = f->dataReceived.load();
                progress = tessavo::Deadline(kNewProgressMs);
            } else if (progress.expired()) {
                f->logWith(lg, "Reading from KAVLO (NEW): no new data, ending");
                tessavo::transfer::endThenSwitchOld(*f, "ERR: Resend DATA timeout");
                return false;
            }
            if (answersRequest)
                repeats = 0;
            r = f->sendGetDbData();
            answersRequest = true;
            continue;
        }
        if (r == 0x26) {
            if (f->dataOverflow.load()) {
                // The stream did not fit the buffer: what was kept is incomplete.
                tessavo::transfer::endThenSwitchOld(*f, "ERR: Data buffer overflow", 200);
                return false;
            }
            tessavo::transfer::endThenSwitchOld(*f, "OK", 200);
            return true;
        }
        if (r == 0x28) {
            tessavo::transfer::endThenSwitchOld(*f, "OK - Transfer ABORTED");
            return true;
        }
        if (!f->initialized.load()) {
            f->logWith(lg, "Reading from KAVLO (NEW): USB is not initialized, exiting... ");
            f->setEndTransfer("ERR: USB not initialized error");
            return false;
        }
        r = f->sendResendDbData();
        answersRequest = false;
        if (++repeats == 6) {
            tessavo::transfer::endThenSwitchOld(*f, "ERR: Resend DATA timeout");
            return false;
        }
    }
}

// A copy under the data lock is one state of the buffer: during a download
// the bytes received so far and zeros after them. The length never passes
// what the buffer holds; were it ever to, the bytes beyond are not read but
// come out as zeros.
int FTDI::GetKavloData(unsigned char* destination, int size)
{
    std::lock_guard<std::mutex> lock(dataLock);
    const int length = dataLength.load();
    if (length < 0 || size < length)
        return -1;
    if (length > 0 && destination != nullptr) {
        const int held = dataBuffer ? std::clamp(dataCapacity.load(), 0, length) : 0;
        if (held > 0)
            std::memcpy(destination, dataBuffer.get(), static_cast<size_t>(held));
        if (held < length)
            std::memset(destination + held, 0, static_cast<size_t>(length - held));
    }
    return length;
}
