// The line between the host and the emulated instrument, with the FTDI chip
// at the host's end: it carries the host's writes to the instrument and the
// instrument's answers back into the chip's receive buffer, where the host
// reads them. With line timing on, bytes take 10 bit times each at the baud
// rate of their sender, and the chip hands received bytes on in packets of
// 62, or earlier when its latency timer runs out: every period since its
// last send, in a phase of the chip's own. A byte sent at a baud rate
// the other end does not listen at is lost.
//
// The adapter can be pulled out and plugged in again at run time: by the host
// (unplug, plug), by the options (arrive, leave, replug: times on the scaled
// clock, applied when the line is next used or looked at) and by the unplug
// fault. An absent device is not listed and cannot be opened; an open
// session loses its link when its device goes.
//
// Thread safety: every member may be called from any thread; one lock guards
// the line and the instrument. The notification runs without the lock held.
// A worker thread, started by the first open and ended by the destructor,
// runs what falls due while the host only waits. It is one of the library's
// own threads (core/platform.h): the library's unload destroys the line and
// ends it, also where the system's loader lock is held (Windows).
#pragma once

#include "core/platform.h"
#include "sim/instrument.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessavo::sim {

class Line {
public:
    // Reads the image and stream the options name (or builds the sample
    // database). Null with `why` set when a file cannot be read.
    static std::unique_ptr<Line> create(const Options& options, std::string* why);
    Line(const Options& options, std::unique_ptr<Instrument> instrument);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // ---- sessions (an open device) --------------------------------------
    // Opens a new session and returns its number (above 0). A second open
    // while one is open fails (0), unless the link was lost: then the device
    // is back, as after it was plugged in again. -1: the device is absent.
    int open();
    void close(int session);
    enum class State { Open, Invalid, Lost };
    State state(int session);
    // A session is open (its link may be lost).
    bool isOpen() const;

    // ---- the adapter: its identity, plugged in or not ---------------------
    // The adapter's D2XX serial (the options' usb-serial): it stays the same
    // across replugs.
    const std::string& usbSerial() const { return options_.usbSerial; }
    // Attached: listed, and an open finds it.
    bool present();
    // The USB location now: the options' location, the next one (+ 1) after
    // each replug.
    uint32_t location();
    // When the device last became present (the order of a listing); none
    // while it is absent.
    std::optional<Clock::time_point> presentSince();
    // How often the device was pulled out since the line was made (a
    // replug may follow at once: a watcher sees the change here).
    uint64_t unplugCount();
    // Pulls the device out: an open session loses its link (every operation
    // answers FT_IO_ERROR until it is closed) and is told through the
    // notification; the device leaves the listing. With the option replug it
    // comes back by itself that long after, else at plug(). False when it was
    // absent already.
    bool unplug();
    // Plugs the device in (at once, whatever replug timer runs): on the next
    // USB port if it was attached before, the instrument as after a replug
    // (in the old mode). False when it was present already.
    bool plug();

    // ---- the chip, as the host drives it -----------------------------------
    // 0: the host's baud rate follows the instrument's (a pseudo-terminal).
    void setHostBaud(uint32_t baud);
    void setLatency(int ms);
    void purge(bool rx, bool tx);
    void write(const unsigned char* bytes, size_t count);
    // Bytes the host can read now: what the chip holds, up to the next piece
    // that the instrument delivers on its own.
    size_t queued();
    size_t read(unsigned char* buffer, size_t capacity);
    // The next readable piece is one the instrument delivers on its own
    // (never read together with what was before it).
    bool separateNext();
    // Called whenever bytes become readable (the FTDI event notification).
    // Returns once no call of the notification it replaces is running. Not
    // to be called from within a notification.
    void setNotify(std::function<void()> notify);

    // ---- inspection (tests) ------------------------------------------------
    template <typename F>
    auto inspect(F&& f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*instrument_);
    }
    std::vector<ReceivedFrame> frames();
    uint32_t hostBaud() const;
    // Called with each frame the instrument receives, once it has taken it
    // and before its answer can be read: a test acts at a frame of its choice
    // (an abort, say) instead of at a moment. It runs under the line's lock
    // and must not call the line. Empty: none.
    void setFrameHook(std::function<void(const ReceivedFrame&)> hook);

private:
    struct Chunk {
        Bytes bytes;
        Clock::time_point ready;
        bool barrier = false;   // never read together with what is before it
        bool notified = false;
    };
    struct InFlight {
        Bytes bytes;
        Clock::time_point arrives;
        uint32_t baud;
    };

    // All under the lock. `notify` tells the caller to notify once unlocked.
    void advance(Clock::time_point now, bool& notify);
    void deliver(const Bytes& bytes, uint32_t baud, Clock::time_point at, bool& notify);
    void schedule(std::vector<Outgoing>& out, Clock::time_point at, bool& notify);
    size_t readable(Clock::time_point now) const;
    std::chrono::nanoseconds byteTime(uint32_t baud) const;
    void trace(const char* direction, const Bytes& bytes, const std::string& note);
    void startWorker();
    void stopWorker();
    void run();
    static unsigned runWorker(void* line);
    void notifyNow();
    // Applies the presence changes that fell due by `now`; `notify` when an
    // open session lost its link. Under the lock.
    void settle(Clock::time_point now, bool& notify);
    void loseLink(bool& notify);
    void goAway(Clock::time_point at, bool& notify);
    void comeBack(Clock::time_point at);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Options options_;
    std::unique_ptr<Instrument> instrument_;
    std::deque<Chunk> rx_;
    std::deque<InFlight> tx_;
    Clock::time_point txFree_{};
    Clock::time_point rxFree_{};
    // The chip's last send to the host (a packet, or its status bytes alone):
    // the latency timer runs from there.
    Clock::time_point chipSent_{};
    uint32_t hostBaud_ = 9600;
    int latencyMs_ = 16;
    int session_ = 0;
    bool open_ = false;
    bool lost_ = false;
    std::function<void()> notify_;
    std::function<void(const ReceivedFrame&)> frameHook_;
    int notifying_ = 0;  // notifications running outside the lock
    std::condition_variable notified_;
    std::FILE* trace_ = nullptr;
    Clock::time_point started_;

    // Presence (guarded by mutex_).
    bool present_ = true;
    bool everPresent_ = true;  // attached before: a comeback is on the next port
    std::optional<Clock::time_point> backAt_;   // an absent device comes back then
    std::optional<Clock::time_point> leaveAt_;  // the option leave: unplugged then
    uint32_t location_ = 0;
    Clock::time_point presentSince_;
    uint64_t unplugs_ = 0;

    std::mutex workerMutex_;  // start and stop of the worker
    tessavo::Thread worker_;
    bool stop_ = false;       // guarded by mutex_
    bool changed_ = false;    // guarded by mutex_
};

}  // namespace tessavo::sim
