/*
 * Carries bytes between the host and an emulated instrument and decides when each side may see
 * them. Host writes wait in `tx_` until the wire would have carried them, go to the instrument,
 * and its answers are cut into chunks in `rx_`, each with a time from which it can be read.
 * Nothing happens exactly on time: `settle` and `advance` catch up on what has fallen due, called
 * by the host's own calls and by a worker thread. One mutex guards this state; the host's
 * notification is run only after it is released, which is why the helpers hand back a `notify`
 * flag instead of calling it.
 */
#include "sim/line.h"

#include "codec/image_files.h"
#include "core/clock.h"
#include "sim/export_stream.h"
#include "sim/sample_database.h"

#include <algorithm>
#include <atomic>

namespace tessavo::sim {
namespace {

// Payload bytes of one USB packet of the chip (64 less two status bytes).
constexpr size_t kPacketPayload = 62;
// The worker looks again at least this often (real time).
constexpr auto kIdlePoll = std::chrono::milliseconds(200);

// A stream may be longer than the library's data buffer (to show what the
// library does with that), but not without bound.
constexpr size_t kMaxStreamFileBytes = size_t{64} << 20;

// Session numbers are unique in the process: a handle outlives its line.
std::atomic<int> nextSession{1};

}  // namespace

// Builds the instrument from the options: the image comes from a file, or is the sample database,
// or stays a default `PageStore` when an empty one is asked for. A file that cannot be read gives
// null with `why` set, and no `Line` is made.
std::unique_ptr<Line> Line::create(const Options& options, std::string* why)
{
    PageStore image;
    if (!options.imagePath.empty()) {
        std::string problem;
        if (!codec::readImageFile(options.imagePath, image, &problem)) {
            if (why != nullptr)
                *why = "sim image: " + problem;
            return nullptr;
        }
    } else if (!options.emptyImage) {
        image = sampleImage();
    }
    Bytes stream;
    StreamMaker maker;
    if (!options.streamPath.empty()) {
        std::string problem;
        if (!codec::readBinaryFile(options.streamPath, stream, &problem, kMaxStreamFileBytes)) {
            if (why != nullptr)
                *why = "sim stream: " + problem;
            return nullptr;
        }
    } else {
        // The first stream is made here, before `image` is moved into the instrument below.
        maker = exportStream;
        stream = exportStream(image, options.name, options.serial);
    }
    auto instrument = std::make_unique<Instrument>(options, std::move(image), std::move(stream), std::move(maker));
    return std::make_unique<Line>(options, std::move(instrument));
}

// Arrival and departure are both counted from construction. With `arriveMs` 500 and `leaveMs` 2000
// the device is absent at first, appears at 500 and goes at 2000, in scaled milliseconds. A
// `leaveMs` of 0 means it leaves at the first look; a negative one means it does not leave by
// schedule.
Line::Line(const Options& options, std::unique_ptr<Instrument> instrument)
    : options_(options), instrument_(std::move(instrument)), started_(Clock::now())
{
    if (!options_.tracePath.empty())
        trace_ = std::fopen(options_.tracePath.c_str(), "w");
    location_ = options_.location;
    presentSince_ = started_;
    // `everPresent_` is cleared so that this first arrival keeps the configured location;
    // `comeBack` moves the location only for a device that was there before.
    if (options_.arriveMs > 0) {
        present_ = false;
        everPresent_ = false;
        backAt_ = started_ + scaledMs(options_.arriveMs);
    }
    if (options_.leaveMs >= 0)
        leaveAt_ = started_ + scaledMs(options_.leaveMs);
}

// The worker writes to the trace, so it has to end before the file is closed.
Line::~Line()
{
    stopWorker();
    if (trace_ != nullptr)
        std::fclose(trace_);
}

// Returns a new session number above 0, or 0 when the line is already open with its link intact,
// or -1 when the device is absent. An open line whose link was lost may be opened again: the old
// session number then stops matching, and `state` calls it invalid.
int Line::open()
{
    bool notify = false;
    int session = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settle(Clock::now(), notify);
        if (!present_) {
            session = -1;
        } else if (!open_ || lost_) {
            if (lost_)
                instrument_->replug();
            lost_ = false;
            open_ = true;
            rx_.clear();
            tx_.clear();
            // A host baud of 0 means the host matches the instrument's speed whatever it is, and
            // an open keeps that. Any other value falls back to 9600, so the host has to set its
            // speed again.
            hostBaud_ = hostBaud_ == 0 ? 0 : 9600;
            chipSent_ = Clock::now();  // the chip's timer runs from its power-on
            session_ = nextSession.fetch_add(1);
            session = session_;
        }
    }
    if (notify)
        notifyNow();
    // Starting the worker takes `mutex_` itself, so this has to stay outside the locked block.
    if (session > 0)
        startWorker();
    return session;
}

// A session that is not the current one is ignored, so a late close of an old handle cannot shut
// the line for its successor. Bytes still on the wire to the instrument are dropped too.
void Line::close(int session)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_ || session != session_)
            return;
        open_ = false;
        rx_.clear();
        tx_.clear();
    }
    // The worker stays: closing may happen where joining a thread cannot
    // (a Windows library's unload runs under the loader lock).
}

bool Line::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

// Settles first, so an arrival or departure that is due counts even when no worker runs, as before
// the first open.
bool Line::present()
{
    bool notify = false;
    bool result = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settle(Clock::now(), notify);
        result = present_;
    }
    if (notify)
        notifyNow();
    return result;
}

uint32_t Line::location()
{
    bool notify = false;
    uint32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settle(Clock::now(), notify);
        result = location_;
    }
    if (notify)
        notifyNow();
    return result;
}

std::optional<Clock::time_point> Line::presentSince()
{
    bool notify = false;
    std::optional<Clock::time_point> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settle(Clock::now(), notify);
        if (present_)
            result = presentSince_;
    }
    if (notify)
        notifyNow();
    return result;
}

// Counts the times the device went away. A link lost without a replug time leaves the device
// listed and is not counted.
uint64_t Line::unplugCount()
{
    bool notify = false;
    uint64_t result = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settle(Clock::now(), notify);
        result = unplugs_;
    }
    if (notify)
        notifyNow();
    return result;
}

// True when the device was there to be pulled out. With a replug time set it still comes back by
// itself later.
bool Line::unplug()
{
    bool notify = false;
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        settle(now, notify);
        was = present_;
        goAway(now, notify);
    }
    if (notify)
        notifyNow();
    return was;
}

// True when the device was absent and is now back. A return that was already scheduled is
// cancelled by `comeBack`, so the device does not arrive twice.
bool Line::plug()
{
    bool notify = false;
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        settle(now, notify);
        was = present_;
        if (!was)
            comeBack(now);
    }
    if (notify)
        notifyNow();
    return !was;
}

// The caller holds `mutex_`. Both queues are emptied, including answers that were ready but
// unread. `lost_` stays set until the next `open`, so repeated losses notify the host once.
void Line::loseLink(bool& notify)
{
    if (lost_)
        return;
    trace("---", {}, "link lost");
    lost_ = true;
    rx_.clear();
    tx_.clear();
    // The host learns of it at once: its next look answers FT_IO_ERROR.
    if (open_)
        notify = true;
    changed_ = true;
    wake_.notify_all();
}

// `at` is the moment the departure was due, not when it was noticed, and the return is counted
// from it. Due at 1000 with a replug time of 300, the device is back at 1300 even if nobody looked
// before 1500.
void Line::goAway(Clock::time_point at, bool& notify)
{
    if (!present_)
        return;
    loseLink(notify);
    present_ = false;
    ++unplugs_;
    trace("---", {}, "unplugged");
    if (options_.replugMs >= 0)
        backAt_ = at + scaledMs(options_.replugMs);
    else
        backAt_.reset();
    changed_ = true;
    wake_.notify_all();
}

// Leaves `lost_` alone: a handle opened before the loss keeps answering as lost although the
// device is listed again, and only a new `open` clears it. The location goes up by one on each
// return, so a device first seen at 5 comes back at 6.
void Line::comeBack(Clock::time_point at)
{
    present_ = true;
    backAt_.reset();
    if (everPresent_)
        ++location_;  // another USB port
    everPresent_ = true;
    presentSince_ = at;
    instrument_->replug();
    char note[48];
    std::snprintf(note, sizeof note, "plugged in at location 0x%lx", static_cast<unsigned long>(location_));
    trace("---", {}, note);
    changed_ = true;
    wake_.notify_all();
}

// Replays due arrivals and departures in time order, one per pass. With arrival at 100, departure
// at 200 and a replug time of 50, a first look at 400 plays arrival at 100, departure at 200 and
// return at 250. The loop ends because `leaveAt_` is used once and each arrival clears `backAt_`.
// A departure that falls due while the device is absent is used up without effect.
void Line::settle(Clock::time_point now, bool& notify)
{
    for (;;) {
        if (!present_ && backAt_ && *backAt_ <= now && (!leaveAt_ || *backAt_ <= *leaveAt_)) {
            comeBack(*backAt_);
        } else if (leaveAt_ && *leaveAt_ <= now) {
            const auto at = *leaveAt_;
            leaveAt_.reset();
            goAway(at, notify);
        } else {
            return;
        }
    }
}

// Only the session of the current open gets an answer other than `Invalid`; a closed line or an
// older number does not.
Line::State Line::state(int session)
{
    bool notify = false;
    State result = State::Invalid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settle(Clock::now(), notify);
        if (open_ && session == session_ && session > 0)
            result = lost_ ? State::Lost : State::Open;
    }
    if (notify)
        notifyNow();
    return result;
}

// Bytes already queued keep the speed they were written at, since each entry in `tx_` carries its
// own baud.
void Line::setHostBaud(uint32_t baud)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hostBaud_ = baud;
}

// The hook runs inside `deliver` with `mutex_` held, so it must not call back into methods of the
// line that lock it.
void Line::setFrameHook(std::function<void(const ReceivedFrame&)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frameHook_ = std::move(hook);
}

uint32_t Line::hostBaud() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hostBaud_;
}

// Applies to answers scheduled from now on; chunks already in `rx_` keep their times.
void Line::setLatency(int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    latencyMs_ = std::clamp(ms, 1, 255);
}

// Must not be called from within the notification itself, since the wait below would then never
// end.
void Line::setNotify(std::function<void()> notify)
{
    std::unique_lock<std::mutex> lock(mutex_);
    notify_ = std::move(notify);
    // A notification already on its way ends before this returns: whoever
    // clears the notification (a close) may destroy what it signals next.
    notified_.wait(lock, [this] { return notifying_ == 0; });
}

// Call it with `mutex_` released. The copy and the count are made under one lock, so `setNotify`
// either replaces the function before it is taken or waits for this call to finish. The function
// itself runs unlocked and may therefore call the line again.
void Line::notifyNow()
{
    std::function<void()> n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = notify_;
        ++notifying_;
    }
    if (n)
        n();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--notifying_ == 0)
        notified_.notify_all();
}

// A byte takes ten bit times on the wire, start and stop bit included: about 173.6 microseconds at
// 57600 baud and 86.8 at 115200, before the time scale. A baud of 0 counts as the old mode's
// speed.
std::chrono::nanoseconds Line::byteTime(uint32_t baud) const
{
    const double ns = 10.0 * 1e9 / static_cast<double>(baud == 0 ? kOldBaud : baud) * timeScale();
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void Line::purge(bool rx, bool tx)
{
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        // Catching up first lets bytes whose arrival time has passed reach the instrument before
        // `tx_` is emptied.
        advance(now, notify);
        // What the chip holds goes; what is still on the wire arrives later.
        if (rx)
            while (!rx_.empty() && rx_.front().ready <= now)
                rx_.pop_front();
        if (tx)
            tx_.clear();
    }
    if (notify)
        notifyNow();
}

// With timing on, a write reaches the instrument as one piece when its last byte has crossed the
// wire, and writes queue behind each other through `txFree_`. Two writes of 100 bytes made
// together at 57600 baud arrive after about 17.4 and 34.7 ms. With timing off the instrument gets
// the bytes, and its answers are scheduled, before this returns.
void Line::write(const unsigned char* bytes, size_t count)
{
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        advance(now, notify);
        Bytes b(bytes, bytes + count);
        const uint32_t baud = hostBaud_ == 0 ? instrument_->baud() : hostBaud_;
        if (options_.timing) {
            const auto start = std::max(now, txFree_);
            txFree_ = start + byteTime(baud) * static_cast<int64_t>(count);
            tx_.push_back({std::move(b), txFree_, baud});
            changed_ = true;
            wake_.notify_all();
        } else {
            deliver(b, baud, now, notify);
        }
    }
    if (notify)
        notifyNow();
}

// Hands bytes to the instrument as of their arrival time `at`, logs the frames they completed and
// schedules the answers. The caller holds `mutex_`.
void Line::deliver(const Bytes& bytes, uint32_t baud, Clock::time_point at, bool& notify)
{
    if (lost_)
        return;
    if (hostBaud_ != 0 && baud != instrument_->baud()) {
        trace("in ", bytes, "garbled: sent at " + std::to_string(baud) + " baud");
        instrument_->garbled(bytes.data(), bytes.size());
        return;
    }
    // The instrument may drop old frames from its list, so the list's size cannot tell how many
    // are new; the running count can. If it goes from 10 to 12 while 5 frames are kept, the new
    // ones are at indexes 3 and 4.
    const uint64_t before = instrument_->receivedCount();
    std::vector<Outgoing> out;
    instrument_->receive(bytes.data(), bytes.size(), at, out);
    const auto& frames = instrument_->frames();
    const size_t fresh = static_cast<size_t>(std::min<uint64_t>(instrument_->receivedCount() - before, frames.size()));
    for (size_t i = frames.size() - fresh; i < frames.size(); ++i) {
        const ReceivedFrame& f = frames[i];
        std::string note = f.newFraming ? "new" : "old";
        if (!f.checksumOk)
            note += " bad checksum: ignored";
        else if (f.tooLong)
            note += " too long: ignored";
        if (!f.fault.empty())
            note += " fault " + f.fault;
        trace("in ", f.bytes, note);
        if (frameHook_)
            frameHook_(f);
    }
    schedule(out, at, notify);
}

// Turns answers into chunks of `rx_` with the time each can be read. `at` is when the command
// arrived or the timer fell due, so the times do not depend on how late the line was looked at.
void Line::schedule(std::vector<Outgoing>& out, Clock::time_point at, bool& notify)
{
    for (Outgoing& o : out) {
        if (lost_)
            return;
        // Losing the link empties `rx_`, so answers queued earlier in this same batch are lost
        // with it, and the ones after it are dropped.
        if (o.unplug) {
            // Without replug the device stays listed and is back at the
            // next open; with it, it is pulled out and comes back later.
            loseLink(notify);
            if (options_.replugMs >= 0)
                goAway(at, notify);
            return;
        }
        trace("out", o.bytes, o.note);
        if (hostBaud_ != 0 && o.baud != hostBaud_)
            continue;  // the chip listens at another rate: nothing readable arrives
        const auto base = at + scaledMs(o.delayMs);
        // Without timing only the answer's own delay counts; the wire and the chip add nothing.
        // The last field of a chunk is its barrier, which keeps it out of a read that has already
        // taken something.
        if (!options_.timing) {
            if (o.delivery == Delivery::Bytewise) {
                for (unsigned char b : o.bytes)
                    rx_.push_back({Bytes{b}, base, true});
            } else {
                rx_.push_back({o.bytes, base, o.delivery == Delivery::Separate});
            }
            continue;
        }
        const auto bt = byteTime(o.baud);
        // An answer cannot start before the previous one has left the wire.
        const auto start = std::max(base, rxFree_);
        const size_t n = o.bytes.size();
        rxFree_ = start + bt * static_cast<int64_t>(n);
        auto arrival = [&](size_t i) { return start + bt * static_cast<int64_t>(i + 1); };
        if (o.delivery == Delivery::Bytewise) {
            for (size_t i = 0; i < n; ++i)
                rx_.push_back({Bytes{o.bytes[i]}, arrival(i), true});
            continue;
        }
        if (!options_.chip) {
            // No chip: each byte can be read once the line has carried it.
            for (size_t i = 0; i < n; ++i)
                rx_.push_back({Bytes{o.bytes[i]}, arrival(i), i == 0 && o.delivery == Delivery::Separate});
            continue;
        }
        // The chip sends a packet when it is full, and whatever it holds
        // when its latency timer runs out. The timer measures the time since
        // the chip last sent to the host and restarts at every send; an idle
        // chip sends its two status bytes every period. So a byte waits for
        // the next expiry of a timer that runs in the chip's own phase:
        // between nothing and a whole period, whatever the reply's length.
        const auto latency = std::max(scaledMs(latencyMs_), std::chrono::nanoseconds(1));
        size_t i = 0;
        bool first = true;
        while (i < n) {
            auto send = chipSent_;
            // Rounds up to the next timer expiry. With the last send at 0 and a latency of 16 ms,
            // a byte arriving at 20 ms waits for 32 ms, and one arriving exactly at 32 ms goes at
            // once.
            if (arrival(i) > chipSent_) {
                const auto periods = (arrival(i) - chipSent_ + latency - std::chrono::nanoseconds(1)) / latency;
                send = chipSent_ + latency * periods;
            }
            size_t end = i + 1;
            while (end < n && end - i < kPacketPayload && arrival(end) <= send)
                ++end;
            // A full packet leaves with its last byte, without waiting for the timer, and restarts
            // the timer. An answer of 100 bytes at 115200 baud, starting at 0 with a latency of 16
            // ms and the last send at 0, gives 62 bytes at about 5.4 ms and the other 38 at about
            // 21.4 ms.
            const auto ready = end - i == kPacketPayload ? std::max(arrival(end - 1), chipSent_) : send;
            chipSent_ = ready;
            rx_.push_back({Bytes(o.bytes.begin() + static_cast<long>(i), o.bytes.begin() + static_cast<long>(end)),
                           ready, first && o.delivery == Delivery::Separate});
            first = false;
            i = end;
        }
    }
    // The worker may be asleep until a later moment; this makes it work out its next wake-up
    // again.
    changed_ = true;
    wake_.notify_all();
    if (!open_)
        return;
    const auto now = Clock::now();
    for (Chunk& c : rx_) {
        if (c.ready > now)
            break;
        if (!c.notified) {
            c.notified = true;
            notify = true;
        }
    }
}

// Brings the line up to `now` in a fixed order: plugging first, then host bytes that have arrived,
// then the instrument's timer, and last the chunks that have become readable. `notify` is only
// ever set here, not cleared, so causes add up. The caller holds `mutex_`.
void Line::advance(Clock::time_point now, bool& notify)
{
    settle(now, notify);
    while (!tx_.empty() && tx_.front().arrives <= now) {
        // Taken out of the queue before delivery, because an answer that loses the link empties
        // `tx_` while `deliver` runs.
        const InFlight f = std::move(tx_.front());
        tx_.pop_front();
        deliver(f.bytes, f.baud, f.arrives, notify);
    }
    if (auto due = instrument_->nextTimer(); due && *due <= now) {
        std::vector<Outgoing> out;
        instrument_->tick(now, out);
        schedule(out, *due, notify);
    }
    // A lost link has already raised its own notification in `loseLink`.
    if (!open_ || lost_)
        return;
    for (Chunk& c : rx_) {
        if (c.ready > now)
            break;
        if (!c.notified) {
            c.notified = true;
            notify = true;
        }
    }
}

// Counts what a single read may return: ready chunks from the front, up to the first barrier that
// is not at the front. Ready chunks of 3, 2 and 4 bytes, the last with a barrier, give 5, and 4
// once those are read.
size_t Line::readable(Clock::time_point now) const
{
    size_t n = 0;
    bool firstChunk = true;
    for (const Chunk& c : rx_) {
        if (c.ready > now || (c.barrier && !firstChunk))
            break;
        n += c.bytes.size();
        firstChunk = false;
    }
    return n;
}

size_t Line::queued()
{
    bool notify = false;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        advance(now, notify);
        n = readable(now);
    }
    if (notify)
        notifyNow();
    return n;
}

// Copies at most what `readable` allows, so one read does not cross a barrier, and returns 0 when
// nothing is ready. Each chunk is announced only once, so whatever is still readable afterwards
// needs the extra notification at the end, or a host waiting for its event would miss it.
size_t Line::read(unsigned char* buffer, size_t capacity)
{
    bool notify = false;
    size_t got = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        advance(now, notify);
        size_t want = std::min(capacity, readable(now));
        while (want > 0 && !rx_.empty()) {
            Chunk& c = rx_.front();
            const size_t n = std::min(want, c.bytes.size());
            std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n), buffer + got);
            got += n;
            want -= n;
            if (n == c.bytes.size()) {
                rx_.pop_front();
            } else {
                c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
                c.barrier = false;  // the rest of a piece already begun
            }
        }
        // More is readable (the next piece): tell the reader again.
        if (readable(now) > 0)
            notify = true;
    }
    if (notify)
        notifyNow();
    return got;
}

// True when the next readable bytes begin a piece that must not be joined to those already read.
// The rest of a partly read piece does not count, because `read` clears its barrier.
bool Line::separateNext()
{
    bool notify = false;
    bool separate = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        advance(now, notify);
        separate = !rx_.empty() && rx_.front().ready <= now && rx_.front().barrier;
    }
    if (notify)
        notifyNow();
    return separate;
}

// A copy, taken without catching up first: bytes that are due but not yet delivered do not show in
// it.
std::vector<ReceivedFrame> Line::frames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return instrument_->frames();
}

// The time printed is the real time of logging since the line was made, not the scheduled time of
// the event. Each line is flushed, so the trace is complete up to the last event if the process
// ends abruptly.
void Line::trace(const char* direction, const Bytes& bytes, const std::string& note)
{
    if (trace_ == nullptr)
        return;
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count() / 1000.0;
    std::fprintf(trace_, "%10.3f %s", ms, direction);
    for (unsigned char b : bytes)
        std::fprintf(trace_, " %02x", b);
    if (!note.empty())
        std::fprintf(trace_, "  (%s)", note.c_str());
    std::fprintf(trace_, "\n");
    std::fflush(trace_);
}

// Does nothing while a worker runs, as after a close and a reopen. `workerMutex_` is taken before
// `mutex_` here and in `stopWorker`; keep that order.
void Line::startWorker()
{
    std::lock_guard<std::mutex> w(workerMutex_);
    if (worker_.running())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    worker_.start(runWorker, this);
}

// `mutex_` is released before the join, because the worker needs it to see `stop_` and leave its
// loop.
void Line::stopWorker()
{
    std::lock_guard<std::mutex> w(workerMutex_);
    if (!worker_.started())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    worker_.join();
}

unsigned Line::runWorker(void* line)
{
    static_cast<Line*>(line)->run();
    return 0;
}

// Runs what falls due on the line (bytes arriving, the instrument's timers)
// and notifies the host when bytes become readable, even while the host is
// only waiting for its event.
void Line::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        bool notify = false;
        const auto now = Clock::now();
        advance(now, notify);
        // Counted in `notifying_` just as in `notifyNow`, so `setNotify` waits for this call too.
        // The state may have changed while the lock was open, so the loop starts over with a fresh
        // time.
        if (notify) {
            std::function<void()> n = notify_;
            ++notifying_;
            lock.unlock();
            if (n)
                n();
            lock.lock();
            if (--notifying_ == 0)
                notified_.notify_all();
            continue;
        }
        auto next = now + kIdlePoll;
        if (!tx_.empty())
            next = std::min(next, tx_.front().arrives);
        // The first chunk not yet announced is enough, since `advance` announces them from the
        // front and stops at the first that is not ready.
        for (const Chunk& c : rx_) {
            if (!c.notified) {
                next = std::min(next, c.ready);
                break;
            }
        }
        if (auto due = instrument_->nextTimer())
            next = std::min(next, *due);
        if (!present_ && backAt_)
            next = std::min(next, *backAt_);
        if (leaveAt_)
            next = std::min(next, *leaveAt_);
        // Changes made so far are already in `next`. The lock is held from here until the wait
        // gives it up, so a later change sets the flag again and is not missed.
        changed_ = false;
        wake_.wait_until(lock, next, [this] { return stop_ || changed_; });
    }
}

}  // namespace tessavo::sim
