// The instance's lifetime, the library-frame operations and the log.
#include "core/ftdi.h"

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

FTDI::FTDI()
    : pocatek(::pocatek), wIndex(::wIndex), rxBuffer(::rxBuffer), writeLg(::writeLg), writeLog(::writeLog),
      replyLock(tessavo::exportedReplyLock()), dataEvent(std::make_unique<tessavo::Event>("dataEvent")),
      measurementAccumulator(tessavo::codec::defaultMeasurementAccumulator()),
      fromWake(std::make_unique<tessavo::Event>()), toWake(std::make_unique<tessavo::Event>())
{
}

FTDI::FTDI(std::shared_ptr<tessavo::Driver> ownDriver)
    : ownState_(std::make_unique<tessavo::OwnReceiveState>()), ownDriver_(std::move(ownDriver)),
      ownAccumulator_(std::make_unique<tessavo::codec::MeasurementAccumulator>()),
      pocatek(ownState_->pocatek), wIndex(ownState_->wIndex), rxBuffer(ownState_->rxBuffer),
      writeLg(ownState_->writeLg), writeLog(ownState_->writeLog), replyLock(ownState_->replyLock),
      dataEvent(std::make_unique<tessavo::Event>("dataEvent")), measurementAccumulator(*ownAccumulator_),
      fromWake(std::make_unique<tessavo::Event>()), toWake(std::make_unique<tessavo::Event>())
{
}

void FTDI::receiveEnded()
{
    if (onExportedState())
        tessavo::closeWriteEvent();
}

FTDI::~FTDI()
{
    log("exiting FTDI...");
    // At a process's end Windows has ended the library's threads already,
    // wherever they stood: no transfer is left to end, and a lock or a
    // driver's state they held is never released, so neither is touched.
    const bool processEnding = tessavo::processExiting.load();
    // A transfer under way ends as an abort ends it, and its closing switch
    // to the old mode completes, while the receive thread still hands the
    // procedure its answers: stopped first, it would leave the procedure to
    // wait out every time-out and the instrument in the new mode.
    if (!processEnding)
        endTransferBeforeClose();
    exitRequested.store(true);
    // The transfer threads, now idle, end once they see exitRequested; they
    // are joined before the receive thread so that none of them outlives the
    // instance or waits for a reply that can no longer come.
    fromWake->set();
    toWake->set();
    if (fromThread)
        fromThread->join();
    if (toThread)
        toThread->join();
    initialized.store(false);
    // At a process's end the system has ended the thread already, perhaps
    // while it held receiveLock: there is nothing to wake.
    endReceiveThread(!processEnding);
    if (FT_HANDLE handle = usbHandle.exchange(nullptr); handle != nullptr && !processEnding)
        driver().close(handle);
    dataEvent.reset();
    log("... done.");
}

void FTDI::endReceiveThread(bool wake)
{
    if (!readThread || !readThread->started())
        return;
    // Woken, the thread sees exitRequested at once; left to its wait, it
    // would end only when the wait runs out, 100 ms after the last frame.
    if (wake) {
        std::lock_guard<std::mutex> lock(receiveLock);
        if (receiveEvent != nullptr)
            receiveEvent->set();
    }
    readThread->join();
    log("WRITE thread exit OK.");
}

void FTDI::finishClosingSwitch()
{
    std::lock_guard<std::mutex> lock(transferLock);
    waitClosingSwitchLocked();
}

void FTDI::waitClosingSwitchLocked()
{
    // The switch is bounded by its own time-out and pauses; only a thread
    // that no longer exists (ended by the system at a process's exit) would
    // never clear the flag.
    while (closingSwitch.load() && ((fromThread && fromThread->alive()) || (toThread && toThread->alive())))
        tessavo::sleepMs(5);
}

void FTDI::endTransferBeforeClose()
{
    // Under transferLock: no start slips in between the abort and the close.
    // The procedures never take the lock before their end text is set.
    std::lock_guard<std::mutex> lock(transferLock);
    const auto underWay = [this] {
        return (fromTransfer.load() && fromThread && fromThread->alive()) ||
               (toTransfer.load() && toThread && toThread->alive());
    };
    if (underWay()) {
        log("Port closing during a transfer: ending it as an abort does");
        abortRequested.store(true);
        while (underWay())
            tessavo::sleepMs(5);
    }
    waitClosingSwitchLocked();
}

void FTDI::ResetLibrary()
{
    endTransferBeforeClose();
    std::lock_guard<std::mutex> lock(portLock);
    if (FT_HANDLE handle = usbHandle.exchange(nullptr)) {
        driver().resetDevice(handle);
        driver().close(handle);
    }
    deviceIndex.store(-1);
    initialized.store(false);
    dropPendingReply();
}

void FTDI::TrimString(std::string& text)
{
    if (text.empty())
        return;
    while (!text.empty() && text.front() == ' ')
        text.erase(0, 1);
    if (text.empty())
        return;
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
}

// ---- log ------------------------------------------------------------------

std::string FTDI::logDirectory() const
{
    std::lock_guard<std::mutex> lock(logLock);
    return logDir;
}

void FTDI::log(const char* text)
{
    logWith(logEnabled.load(), text);
}

void FTDI::logWith(bool enabled, const char* text)
{
    if (!enabled)
        return;
    tessavo::logMessage(true, logDirectory(), text, &logGate, logSink.load());
}

void FTDI::logf(const char* format, ...)
{
    if (!logEnabled.load())
        return;
    // Formatted in a buffer of the call's own, not in `message`: several
    // threads log at once.
    va_list args;
    va_start(args, format);
    tessavo::logFormatV(true, logDirectory(), format, args, &logGate, logSink.load());
    va_end(args);
}

void FTDI::logfWith(bool enabled, const char* format, ...)
{
    if (!enabled)
        return;
    va_list args;
    va_start(args, format);
    tessavo::logFormatV(true, logDirectory(), format, args, &logGate, logSink.load());
    va_end(args);
}

bool FTDI::fexists(const std::string& path)
{
    std::ifstream file(path);
    const bool ok = file.is_open();
    file.close();
    return ok;
}

void FTDI::makeNewLogFile(const std::string& dir)
{
    const std::string log = tessavo::logFilePath(dir);
    if (!fexists(log))
        return;
#if defined(_WIN32)
    // rename() on Windows never replaces a file; elsewhere it would, so the
    // backup's presence is tested first to keep the same outcome.
    std::rename(log.c_str(), tessavo::logBackupPath(dir).c_str());
#else
    struct stat st {};
    if (stat(tessavo::logBackupPath(dir).c_str(), &st) == 0)
        return;
    std::rename(log.c_str(), tessavo::logBackupPath(dir).c_str());
#endif
}

void FTDI::setLogSink(tessavo::LogSink* sink)
{
    logSink.store(sink);
    std::lock_guard<std::mutex> lock(logLock);
    logEnabled.store(sink != nullptr || !logDir.empty());
}

void FTDI::EnableLog(const char* dir)
{
    {
        std::lock_guard<std::mutex> lock(logLock);
        logDir.clear();
    }
    // A sink keeps the lines coming without a folder.
    logEnabled.store(logSink.load() != nullptr);
    const std::string text = dir != nullptr ? dir : "";
    struct stat st {};
    if (text.empty() || stat(text.c_str(), &st) != 0)
        return;
    {
        std::lock_guard<std::mutex> lock(logLock);
        logDir = text;
    }
    // A new EnableLog looks at the folder afresh.
    logGate.reset();
    makeNewLogFile(text);
    logEnabled.store(true);
    const char* stars = "************************************************************";
    log(" ");
    log(stars);
    log("Comunication log started OK ");
    log(stars);
}

// ---- texts shared between threads -------------------------------------------

std::string FTDI::textOf(const std::string& field) const
{
    std::lock_guard<std::mutex> lock(textLock);
    return field;
}

void FTDI::setText(std::string& field, const std::string& value)
{
    std::lock_guard<std::mutex> lock(textLock);
    field = value;
}
