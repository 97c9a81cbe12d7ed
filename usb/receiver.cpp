// The receive thread and the frame dispatcher.
//
// The thread waits for the driver's signal (at most 100 ms), reads what waits,
// cuts one frame out of the receive buffer, checks its checksum and hands the
// content of a good frame to decodeData, then wakes the waiting sender through
// `dataEvent`. The instrument answers each request with one frame, and the
// sender's reset of the reply state marks where that frame begins.
//
// A reply reaches the port in many small pieces (the adapter hands bytes on
// every latency period). Once a frame's length is known, the thread sleeps for
// the time the line needs to carry the frame's remaining bytes instead of
// waking for every piece, then reads what came and waits for the signal of
// the rest: the last piece can arrive no earlier than the line allows, so the
// reply reaches the sender just as soon.
#include "core/clock.h"
#include "core/ftdi.h"
#include "core/lasting.h"
#include "usb/receiver.h"
#include "usb/reply_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The receive event is handed to the driver, which may signal it until the
// handle it was registered with is closed, even after the thread has ended.
// So the events live until the drivers are released; an ended thread's event
// goes to the next receive thread (a stray signal from an old handle only
// costs one idle pass).
class ReceiveEvents {
public:
    tessavo::Event* acquire()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            tessavo::Event* event = idle_.back();
            idle_.pop_back();
            event->reset();
            return event;
        }
        all_.push_back(std::make_unique<tessavo::Event>());
        return all_.back().get();
    }
    void release(tessavo::Event* event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(event);
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<tessavo::Event>> all_;
    std::vector<tessavo::Event*> idle_;
};

// Made on first use, destroyed by releaseReceiveEvents (after the drivers).
std::atomic<ReceiveEvents*> theReceiveEvents{nullptr};

std::mutex& receiveEventsCreation()
{
    static tessavo::Lasting<std::mutex> lock;
    return lock.get();
}

ReceiveEvents& receiveEvents()
{
    if (ReceiveEvents* events = theReceiveEvents.load(std::memory_order_acquire))
        return *events;
    std::lock_guard<std::mutex> lock(receiveEventsCreation());
    ReceiveEvents* events = theReceiveEvents.load(std::memory_order_acquire);
    if (events == nullptr) {
        events = new ReceiveEvents;
        theReceiveEvents.store(events, std::memory_order_release);
    }
    return *events;
}

class EventLease {
public:
    EventLease() : event_(receiveEvents().acquire()) {}
    ~EventLease() { receiveEvents().release(event_); }
    EventLease(const EventLease&) = delete;
    EventLease& operator=(const EventLease&) = delete;
    tessavo::Event* get() const { return event_; }

private:
    tessavo::Event* event_;
};

// The byte at `position` of the receive buffer; 0 outside it (the diagnostic
// lines name positions around the frame that may lie before its start).
unsigned byteAt(const unsigned char* rxBuffer, int position)
{
    return position >= 0 && position < kRxBufferSize ? rxBuffer[position] : 0u;
}

// What one pass found; the lines are formatted under the lock (the buffer is
// cleared right after) and written after it.
struct Pass {
    uint32_t queued = 0;
    uint32_t got = 0;
    bool overflow = false;     // the receive buffer filled up
    bool secondByte = false;   // new mode: only the first length byte is in
    bool complete = false;     // a whole frame was cut out
    bool good = false;         // ... and its checksum holds
    bool surplus = false;      // more bytes came than the frame holds
    int missing = 0;           // bytes of the frame still to come, when this pass read its length
    int contentLength = 0;
    // Written only when the pass has them to tell (a bad checksum, a
    // surplus), and read only then: not cleared for every pass.
    char csumLine[256];
    char dataLine[256];
    char surplusLine[256];
};

class Receiver {
public:
    Receiver(FTDI& instance, bool logOn)
        : self_(instance), logOn_(logOn), payload_(std::make_unique<unsigned char[]>(kRxBufferSize))
    {
    }

    unsigned run();
    // What one pass does after its wait. False when the driver reported the
    // link lost: the link is dropped and the thread ends.
    bool poll(Pass& pass);

private:
    void log(const char* text) { self_.logWith(logOn_, text); }
    void receive(Pass& pass);
    void finish(Pass& pass);
    // The outcome of the thread's start, for createThreads.
    void report(bool registered, tessavo::Event* event);
    void serving(bool on);
    bool dropLink(FT_HANDLE failed);
    // How long the thread may sleep while the line carries `bytes` at the
    // port's speed (scaled): at most 50 ms, as a length field is untrusted,
    // and less what a sleep may overshoot.
    std::chrono::nanoseconds timeOnLine(int bytes) const;

    FTDI& self_;
    const bool logOn_;
    std::unique_ptr<unsigned char[]> payload_;  // content of the last good frame
    uint8_t sum_ = 0;      // running sum of the frame bytes counted so far
    int counted_ = 0;      // bytes added to the running sum
    int frameLength_ = 0;  // the length field's value
    int offset_ = 0;       // 1 when the length field has two bytes (new mode)
    // The frame under assembly did not fit: its remaining bytes are dropped
    // until the next send starts a new reply.
    bool discarding_ = false;
};

unsigned Receiver::run()
{
    log("Thread for reading from USB started.");
    // Its sleep for a frame's rest ends when the rest's last byte is due:
    // every microsecond the system adds to it is added to the reply.
    tessavo::preciseTimers();
    EventLease event;
    const bool registered =
        self_.driver().setEventNotification(self_.usbHandle.load(), FT_EVENT_RXCHAR, event.get()) == FT_OK;
    if (!registered)
        log("Error when setting FTDI EVENT");
    report(registered, registered ? event.get() : nullptr);
    if (!registered)
        return 0;

    bool moreWaiting = false;
    std::chrono::nanoseconds lineTime{0};
    int emptySignals = 0;
    while (!self_.exitRequested.load()) {
        if (self_.receiveStop.load()) {
            // The port's new handle refused the event: ended like a thread
            // whose own registration was refused.
            serving(false);
            return 0;
        }
        bool signalled = true;
        if (lineTime.count() > 0) {
            std::this_thread::sleep_for(lineTime);
            // The pieces signalled meanwhile are read now.
            event.get()->reset();
        } else if (!moreWaiting) {
            // Bytes left in the driver after the last read: no need to wait.
            signalled = event.get()->wait(100) == tessavo::WaitResult::Signalled;
            if (!signalled)
                self_.receiveIdleWaits.fetch_add(1);
        }
        moreWaiting = false;

        Pass pass;
        if (!poll(pass))
            return 0;
        moreWaiting = pass.got > 0 && pass.queued > pass.got;
        lineTime = moreWaiting ? std::chrono::nanoseconds(0) : timeOnLine(pass.missing);
        // A pass that read something goes straight back to the wait, so a
        // reply reaches the sender as soon as its last byte is in. A driver
        // that signals again and again with nothing to read is paused.
        emptySignals = pass.got == 0 && signalled ? emptySignals + 1 : 0;
        if (emptySignals > 1)
            tessavo::sleepMs(10);
    }

    serving(false);
    log("Read USB thread exiting... ");
    self_.receiveEnded();
    return 0;
}

// A sleep may last this much longer than asked: Windows wakes sleepers on
// its timer tick (15.6 ms unless an application asked for less).
#if defined(_WIN32)
constexpr std::chrono::nanoseconds kSleepOvershoot = std::chrono::microseconds(15625);
#else
constexpr std::chrono::nanoseconds kSleepOvershoot{0};
#endif

std::chrono::nanoseconds Receiver::timeOnLine(int bytes) const
{
    if (bytes <= 0)
        return std::chrono::nanoseconds(0);
    const int baud = std::max(self_.speed.load(), 9600);
    constexpr int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
    const auto line = tessavo::scaledMs(1000) * (kBitsPerByte * std::min(bytes, kRxBufferSize)) / baud;
    // Never past the frame's last byte: what a sleep may overshoot is left to the signal.
    const auto sleep = std::min(line, tessavo::scaledMs(50)) - kSleepOvershoot;
    return sleep.count() > 0 ? sleep : std::chrono::nanoseconds(0);
}

void Receiver::report(bool registered, tessavo::Event* event)
{
    {
        std::lock_guard<std::mutex> lock(self_.receiveLock);
        self_.receiveStartDone = true;
        self_.receiveStartOk = registered;
        self_.receiveServing = registered;
        self_.receiveEvent = event;
    }
    self_.receiveChanged.notify_all();
}

void Receiver::serving(bool on)
{
    std::lock_guard<std::mutex> lock(self_.receiveLock);
    self_.receiveServing = on;
    if (!on)
        self_.receiveEvent = nullptr;
}

// The link is dropped only when the failed handle is still the port's: a
// port that is being reopened, or has been, makes the error stale, and the
// thread goes on to serve the new handle.
bool Receiver::dropLink(FT_HANDLE failed)
{
    std::unique_lock<std::mutex> lock(self_.portLock, std::try_to_lock);
    if (!lock.owns_lock() || failed == nullptr || self_.usbHandle.load() != failed)
        return false;
    serving(false);
    self_.setUSBError();
    return true;
}

bool Receiver::poll(Pass& pass)
{
    const FT_HANDLE handle = self_.usbHandle.load();
    const FT_STATUS status = self_.driver().getQueueStatus(handle, &pass.queued);
    if (status == FT_IO_ERROR && dropLink(handle)) {
        tessavo::sleepMs(50);
        log("USB I/O error occoured, exiting read threads ... ");
        return false;
    }
    if (status == FT_OK && pass.queued > 0) {
        receive(pass);
        finish(pass);
    }
    return true;
}

// Reads what waits and advances the frame under assembly; under the lock that
// the sender's reset takes too.
void Receiver::receive(Pass& pass)
{
    std::lock_guard<std::mutex> lock(self_.replyLock);
    std::atomic<int>& wIndex = self_.wIndex;
    std::atomic<bool>& pocatek = self_.pocatek;
    unsigned char* const rxBuffer = self_.rxBuffer;

    // wIndex is exported: never trust it as an index without bounds.
    int w = std::clamp(wIndex.load(), 0, kRxBufferSize);
    const uint32_t room = static_cast<uint32_t>(kRxBufferSize - w);
    const uint32_t wanted = std::min(pass.queued, room);
    uint32_t got = 0;
    if (wanted > 0)
        self_.driver().read(self_.usbHandle.load(), rxBuffer + w, wanted, &got);
    pass.got = std::min(got, wanted);
    w += static_cast<int>(pass.got);
    wIndex.store(w);

    if (w > kRxBufferSize - 1) {
        pass.overflow = true;
        w = 0;
        wIndex.store(0);
        if (!pocatek.load())
            discarding_ = true;
    }
    if (pass.got == 0)
        return;

    if (discarding_) {
        if (!pocatek.load()) {
            wIndex.store(0);
            return;
        }
        discarding_ = false;  // a send has reset the state
    }

    // Without a length of our own there is no frame to go on with, whatever
    // `pocatek` says: a receive thread that ended on a lost link may have left
    // a frame half received, and `pocatek` is exported. The buffer is then
    // read from its start, as a frame's start.
    bool lengthRead = false;
    if (pocatek.load() || frameLength_ == 0) {
        lengthRead = true;
        frameLength_ = rxBuffer[0];
        counted_ = 0;
        offset_ = 0;
        sum_ = 0;
        const bool newMode = self_.newMode.load();
        if (newMode && w > 1) {
            frameLength_ = rxBuffer[0] * 256 + rxBuffer[1];
            offset_ = 1;
        } else if (newMode && w == 1) {
            pass.secondByte = true;  // the second length byte is still on its way
            return;
        }
        if (frameLength_ == 0)
            return;  // no frame starts; the bytes stay until the next send
        pocatek.store(false);
    }

    const int checksumAt = frameLength_ + offset_;
    while (counted_ < checksumAt && counted_ < w)
        sum_ = static_cast<uint8_t>(sum_ + rxBuffer[counted_++]);
    if (w < checksumAt + 1) {
        if (lengthRead)
            pass.missing = checksumAt + 1 - w;
        return;  // incomplete
    }

    pass.complete = true;
    pass.good = static_cast<uint8_t>(sum_ + rxBuffer[checksumAt]) == 0;
    if (pass.good) {
        pass.contentLength = frameLength_ - 1;
        std::memset(payload_.get(), 0, 4);
        std::memcpy(payload_.get(), rxBuffer + offset_ + 1, static_cast<size_t>(pass.contentLength));
    } else {
        const int p = checksumAt;
        std::snprintf(pass.csumLine, sizeof pass.csumLine,
                      "CSUM failed   CSUM = %02X  [%i] = %02X  [%i] = %02X  [%i] = %02X   CSUM cntr.= %i   i = %i, "
                      "offset = %i",
                      0x100 - sum_, p, byteAt(rxBuffer, p), p - 1, byteAt(rxBuffer, p - 1), p - 2, byteAt(rxBuffer, p - 2), counted_, w, offset_);
        std::snprintf(pass.dataLine, sizeof pass.dataLine,
                      "data [0]%02X [1]%02X [2]%02X [3]%02X [4]%02X [5]%02X [6]%02X [7]%02X [8]%02X [9]%02X ",
                      rxBuffer[0], rxBuffer[1], rxBuffer[2], rxBuffer[3], rxBuffer[4], rxBuffer[5], rxBuffer[6],
                      rxBuffer[7], rxBuffer[8], rxBuffer[9]);
    }
    if (w > checksumAt + 1) {
        pass.surplus = true;
        int at = 0;
        at += std::snprintf(pass.surplusLine, sizeof pass.surplusLine, "konec dat ");
        for (int position = w - 9; position <= w; ++position)
            at += std::snprintf(pass.surplusLine + at, sizeof pass.surplusLine - static_cast<size_t>(at),
                                "[%i]%02X ", position, byteAt(rxBuffer, position));
    }

    // Ready for the next frame, good or bad.
    std::memset(rxBuffer, 0, kRxBufferSize);
    sum_ = 0;
    counted_ = 0;
    frameLength_ = 0;
    offset_ = 0;
    wIndex.store(0);
    pocatek.store(true);
}

// Logs, dispatches and wakes the sender, outside the lock.
void Receiver::finish(Pass& pass)
{
    if (pass.overflow)
        log("Reading ERROR: buffer overflow.");
    if (!pass.complete)
        return;
    if (pass.good) {
        self_.decodeData(pass.contentLength, payload_.get());
    } else {
        log(pass.csumLine);
        log(pass.dataLine);
    }
    if (pass.surplus) {
        log("Received bytes overflow");
        log(pass.surplusLine);
        // Before the sender is woken: its next request must not be purged.
        self_.driver().purge(self_.usbHandle.load(), FT_PURGE_RX | FT_PURGE_TX);
    }
    // The decoder's effects and lastResponse are in place before the signal.
    if (pass.good && !self_.dataEvent->set())
        log("DataEventSet  Error ");
}

}  // namespace

namespace tessavo {

void releaseReceiveEvents()
{
    std::lock_guard<std::mutex> lock(receiveEventsCreation());
    delete theReceiveEvents.exchange(nullptr, std::memory_order_acq_rel);
}

struct ReceivePath::Impl {
    Impl(FTDI& instance, bool logOn) : receiver(instance, logOn) {}
    Receiver receiver;
};

ReceivePath::ReceivePath(FTDI& instance, bool logOn) : impl_(std::make_unique<Impl>(instance, logOn)) {}

ReceivePath::~ReceivePath() = default;

bool ReceivePath::pass()
{
    Pass pass;
    return impl_->receiver.poll(pass);
}

}  // namespace tessavo

unsigned StartWriteThread(void* argument)
{
    std::unique_ptr<thread_arg_t> arg(static_cast<thread_arg_t*>(argument));
    if (!arg || arg->instance == nullptr)
        return 0;
    Receiver receiver(*arg->instance, arg->logEnabled);
    return receiver.run();
}

void FTDI::decodeData(int n, const unsigned char* p)
{
    // A frame of length 1 has no code byte: the receive thread's cleared
    // payload makes it code 0.
    const int code = n > 0 && p != nullptr ? p[0] : 0;
    int result = code;
    switch (code) {
    case 0x01:
        result = decode_link(n, p);
        break;
    case 0x02:
        result = save_one_pg_v16(n, p);
        break;
    case 0x21:
        result = decode_link2(n, p);
        break;
    case 0x24:
        result = decode_db_status(n, p);
        break;
    case 0x25:
        result = decode_get_db_data(n, p);
        break;
    case 0x26:
        result = decode_end_of_data(n, p);
        break;
    case 0xA0:
        result = decode_progres_v16(n, p);
        break;
    case 0x2A:
        prepareAccepted.store(true);
        break;
    default:
        break;
    }
    lastResponse.store(result);
}
