// The session API (include/tessavo/session.h): contexts, the port list and
// one engine instance (FTDI with a driver and a receive state of its own)
// per session.
//
// Threads: each session has a watcher thread that follows its transfer (the
// progress, the end once the closing switch to the old mode is done, a lost
// link) and queues calls for the context's callback thread; the engine's own
// threads (receive, download, upload) never touch the queue. The watcher
// never runs a callback, so a close joins it from any thread, the callback
// thread included. The context's lock guards the queue, the session list and
// which callback runs; a session's `stateLock` guards its transfer record.
//
// A session opened with TSV_OPEN_REATTACH looks for its instrument again
// after a lost link, on its watcher thread: every kReattachPollMs (scaled)
// it opens the port anew through a driver that finds the device by its
// serial (session/url.h), and identifies it when the session had been
// identified. The attempt holds opLock (tried, never waited for: a close
// holds it while it joins the watcher), so no identification or start of
// the host runs beside it.
// The port watches of a context share one thread of their own
// (session/port_watch.h), which lists the ports and queues port calls.
#define TESSAVO_BUILDING_LIBRARY 1
#include "tessavo/session.h"

#include "core/clock.h"
#include "core/ftdi.h"
#include "session/import_gate.h"
#include "session/open.h"
#include "session/port_watch.h"
#include "session/ports.h"
#include "session/url.h"
#if defined(__linux__)
#include "usb/tty_driver.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using tessavo::session::PortUrl;

namespace {

// A port watch as the callback thread knows it; guarded by the context's lock.
struct PortWatchEntry {
    unsigned id = 0;
    tsv_port_callback callback = nullptr;
    void* user = nullptr;
    bool added = false;  // the watches' thread knows it
    bool ended = false;  // no call of it runs any more
};

struct Call {
    enum class Kind { Progress, End, State, Log, Port };
    std::shared_ptr<tsv_session> session;  // null for Port
    Kind kind = Kind::End;
    unsigned transfer = 0;
    tsv_status status = TSV_OK;
    std::string text;
    int value = 0;
    size_t dropped = 0;  // Log: lines left out just before this one
    std::shared_ptr<PortWatchEntry> watch = nullptr;        // Port (`value`: the event)
    std::shared_ptr<const tsv_port_info> port = nullptr;  // Port
};

// Log lines a session may have waiting for its log callback; beyond them
// lines are dropped and counted, so that a slow callback costs memory
// within bounds and never holds up the I/O thread that writes the line.
constexpr size_t kLogLinesQueued = 4096;

// The context whose callbacks the current thread runs (its callback thread,
// or a host thread inside tsv_dispatch).
thread_local tsv_context* callbackContextOfThread = nullptr;

// The end text of a transfer whose link was lost.
constexpr const char* kLostLinkText = "ERR: USB not initialized error";

// How often a session opened with TSV_OPEN_REATTACH looks for its
// instrument, in the instrument's milliseconds (scaled).
constexpr int64_t kReattachPollMs = 250;

tsv_status statusOfEnd(const std::string& text)
{
    if (text == "OK - Empty DB")
        return TSV_EMPTY;
    if (text.rfind("OK - Transfer ABORT", 0) == 0)
        return TSV_CANCELLED;
    if (text.rfind("OK", 0) == 0)
        return TSV_OK;
    if (text == "Error from KAVLO!" || text.find("KAVLO reported error") != std::string::npos)
        return TSV_ERR_INSTRUMENT;
    if (text == "ERR: USB not initialized error")
        return TSV_ERR_NO_DEVICE;
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    if (lower.find("timeout") != std::string::npos)
        return TSV_ERR_TIMEOUT;
    return TSV_ERR_IO;
}

void copyField(char* field, size_t capacity, const std::string& text)
{
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

struct tsv_context {
    explicit tsv_context(unsigned f) : flags(f) {}
    bool hostDispatch() const { return (flags & TSV_CONTEXT_HOST_DISPATCH) != 0; }
    void loop();
    // Runs the front call; `lock` held on entry and on return.
    void runFront(std::unique_lock<std::mutex>& lock);
    void post(Call call);
    void postPorts(std::vector<tessavo::session::PortReport>& reports);
    // Ends `watch`: drops its calls; under `lock`.
    void dropWatch(const std::shared_ptr<PortWatchEntry>& watch);
    std::vector<tessavo::session::HeldPort> heldPorts();

    const unsigned flags;
    std::mutex lock;
    std::condition_variable queued;   // a call was queued, or the thread is to end
    std::condition_variable idle;     // a callback has returned
    std::deque<Call> queue;
    std::vector<std::shared_ptr<tsv_session>> sessions;
    const tsv_session* running = nullptr;  // whose callback runs now
    std::thread::id runningOn;
    bool stopping = false;
    std::thread thread;

    // The port watches, guarded by `lock`; runningWatch's call runs now.
    std::vector<std::shared_ptr<PortWatchEntry>> watches;
    unsigned lastWatch = 0;
    const PortWatchEntry* runningWatch = nullptr;
    std::thread::id runningWatchOn;
    bool watchesEnded = false;  // the context is being freed
    // Where the ports come from (session/ports.h), guarded by sourceLock.
    std::mutex sourceLock;
    tessavo::session::PortSource portSource = tessavo::session::defaultPortSource();
    // The watches' thread, made with the first watch; guarded by
    // watcherLock, and the same under `lock` for tsv_unwatch_ports().
    std::mutex watcherLock;
    std::unique_ptr<tessavo::session::PortWatcher> portWatcher;
    tessavo::session::PortWatcher* livePortWatcher = nullptr;
};

struct tsv_session : std::enable_shared_from_this<tsv_session> {
    // Hands the engine's log lines to the context's queue (any thread).
    struct LogQueue final : tessavo::LogSink {
        tsv_session* owner = nullptr;
        void line(const char* text) override;
    };

    tsv_context* context = nullptr;
    tsv_callbacks callbacks{};
    void* user = nullptr;
    PortUrl url;
    LogQueue logQueue;  // before the engine: it outlives the engine's threads
    std::unique_ptr<FTDI> engine;

    // Identification and starts, one at a time.
    std::mutex opLock;

    // The transfer record, guarded by stateLock.
    std::mutex stateLock;
    std::condition_variable changed;  // a transfer started or ended, or the session closes
    unsigned current = 0;             // the running transfer, 0 when none
    std::vector<tsv_status> ends;     // the end of transfer n at [n - 1]; TSV_OK until known
    unsigned started = 0;
    std::string endText;
    bool closing = false;
    int waiters = 0;
    bool watcherStop = false;

    // Guarded by the context's lock: closed sessions get no more callbacks.
    bool closed = false;
    bool progressQueued = false;
    int progressValue = 0;
    tsv_log_callback logCallback = nullptr;
    void* logUser = nullptr;
    size_t logQueued = 0;   // Log calls in the queue
    size_t logDropped = 0;  // dropped since the last queued one

    std::atomic<int> progress{0};
    std::atomic<int> generation{0};
    std::thread watcher;

    // TSV_OPEN_REATTACH: the instrument is looked for after a lost link.
    bool reattach = false;
    // What the driver follows the device by ("serial FT12AB"), for the log.
    std::string followed;
    // A followed tty: the chip's USB serial and interface, and where sysfs
    // is, so that the port list shows the port under its name of now.
    std::string ttySerial;
    std::string ttyInterface;
    tessavo::session::DeviceRoots roots;
    // The last refusal logged by the search (watcher only): the same one is
    // not logged again at every poll.
    std::string lastRefusal;

    void watch();
    // One attempt to find the instrument again (watcher only).
    bool tryReattach();
    // After a reattach: the URL names the tty the chip came back as
    // (watcher only; written under the context's lock, which the port list
    // and the opens of other sessions read it under).
    void renameTty();
};

void tsv_context::post(Call call)
{
    std::lock_guard<std::mutex> guard(lock);
    tsv_session& s = *call.session;
    if (s.closed)
        return;
    if (call.kind == Call::Kind::Progress) {
        s.progressValue = call.value;
        if (s.progressQueued)
            return;  // the pending call carries the newest value
        s.progressQueued = true;
    }
    if (call.kind == Call::Kind::Log) {
        if (s.logCallback == nullptr)
            return;
        if (s.logQueued >= kLogLinesQueued) {
            ++s.logDropped;
            return;
        }
        ++s.logQueued;
        call.dropped = s.logDropped;
        s.logDropped = 0;
    }
    queue.push_back(std::move(call));
    queued.notify_all();
}

void tsv_context::postPorts(std::vector<tessavo::session::PortReport>& reports)
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Call> calls;
    calls.reserve(reports.size());
    for (const tessavo::session::PortReport& r : reports) {
        const auto w = std::find_if(watches.begin(), watches.end(), [&r](const auto& e) { return e->id == r.watch; });
        if (w == watches.end() || (*w)->ended)
            continue;
        Call call;
        call.kind = Call::Kind::Port;
        call.watch = *w;
        call.value = r.event;
        call.port = std::make_shared<const tsv_port_info>(r.port);
        calls.push_back(std::move(call));
    }
    for (Call& call : calls)
        queue.push_back(std::move(call));
    if (!calls.empty())
        queued.notify_all();
}

void tsv_context::dropWatch(const std::shared_ptr<PortWatchEntry>& watch)
{
    watch->ended = true;
    watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
    queue.erase(std::remove_if(queue.begin(), queue.end(), [&watch](const Call& c) { return c.watch == watch; }),
                queue.end());
}

std::vector<tessavo::session::HeldPort> tsv_context::heldPorts()
{
    std::vector<tessavo::session::HeldPort> held;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& s : sessions) {
        if (s->closed)
            continue;
        tessavo::session::HeldPort port;
        port.match = s->url.key.empty() ? s->url.text : s->url.key;
        // A text longer than the field is shown by its key, which names the
        // same port; cut, it could name another.
        const bool fits = s->url.text.size() < sizeof(tsv_port_info{}.url);
        port.shown = fits || s->url.key.empty() ? s->url.text : s->url.key;
        if (s->url.kind == PortUrl::Kind::Tty)
            port.ttyPath = s->url.path;
        held.push_back(std::move(port));
    }
    return held;
}

void tsv_context::runFront(std::unique_lock<std::mutex>& guard)
{
    Call call = std::move(queue.front());
    queue.pop_front();
    if (call.kind == Call::Kind::Port) {
        PortWatchEntry& w = *call.watch;
        if (w.ended)
            return;
        runningWatch = &w;
        runningWatchOn = std::this_thread::get_id();
        guard.unlock();
        w.callback(this, w.user, call.value, call.port.get());
        guard.lock();
        runningWatch = nullptr;
        idle.notify_all();
        return;
    }
    tsv_session& s = *call.session;
    if (s.closed)
        return;
    if (call.kind == Call::Kind::Progress) {
        call.value = s.progressValue;
        s.progressQueued = false;
    }
    tsv_log_callback logCallback = nullptr;
    void* logUser = nullptr;
    if (call.kind == Call::Kind::Log) {
        --s.logQueued;
        logCallback = s.logCallback;
        logUser = s.logUser;
        if (logCallback == nullptr)
            return;
    }
    running = &s;
    runningOn = std::this_thread::get_id();
    guard.unlock();
    tsv_session* handle = call.session.get();
    switch (call.kind) {
    case Call::Kind::Progress:
        if (s.callbacks.progress != nullptr)
            s.callbacks.progress(handle, s.user, call.transfer, call.value);
        break;
    case Call::Kind::End:
        if (s.callbacks.end != nullptr)
            s.callbacks.end(handle, s.user, call.transfer, call.status, call.text.c_str());
        break;
    case Call::Kind::State:
        if (s.callbacks.state != nullptr)
            s.callbacks.state(handle, s.user, call.value);
        break;
    case Call::Kind::Log:
        logCallback(handle, logUser, call.text.c_str(), call.dropped);
        break;
    case Call::Kind::Port:
        break;  // run above
    }
    guard.lock();
    running = nullptr;
    idle.notify_all();
    // The call (and perhaps the last reference to a session closed by its
    // own callback) goes with the lock held; a session frees nothing that
    // takes it.
}

void tsv_context::loop()
{
    callbackContextOfThread = this;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        queued.wait(guard, [this] { return stopping || !queue.empty(); });
        if (queue.empty())
            return;  // stopping, and nothing left
        runFront(guard);
    }
}

void tsv_session::LogQueue::line(const char* text)
{
    // An allocation that fails loses the line, never the I/O thread.
    try {
        Call call{owner->shared_from_this(), Call::Kind::Log, 0, TSV_OK, text, 0, 0};
        owner->context->post(std::move(call));
    } catch (...) {
    }
}

// Follows the session's transfers. Polls the engine's flags every few
// milliseconds: the engine's threads never wait for it, and the end is
// reported only once the closing switch has brought the instrument back to
// the old mode.
void tsv_session::watch()
{
    // A transfer is followed closely; an idle session only looks for a lost link.
    constexpr auto kPoll = std::chrono::milliseconds(5);
    constexpr auto kIdlePoll = std::chrono::milliseconds(50);
    std::shared_ptr<tsv_session> self;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        for (const auto& s : context->sessions)
            if (s.get() == this)
                self = s;
    }
    bool wasLinked = engine->IsInitialized();
    bool searching = false;  // the link is lost and the instrument looked for
    int lastValue = 0;
    // The search's period, never below a millisecond whatever the scale.
    const auto searchPoll = [] {
        return std::max<std::chrono::nanoseconds>(tessavo::scaledMs(kReattachPollMs), std::chrono::milliseconds(1));
    };
    std::unique_lock<std::mutex> guard(stateLock);
    for (;;) {
        const std::chrono::nanoseconds period = current != 0 ? std::chrono::nanoseconds(kPoll)
                                                : searching ? searchPoll()
                                                            : std::chrono::nanoseconds(kIdlePoll);
        changed.wait_for(guard, period, [this] { return watcherStop || current != 0; });
        if (watcherStop)
            return;
        // The search waits for the end of a transfer the loss has cut.
        const bool mayAttempt = !closing && current == 0;
        guard.unlock();
        bool linked = engine->IsInitialized();
        if (wasLinked && !linked) {
            context->post(Call{self, Call::Kind::State, 0, TSV_OK, {}, TSV_STATE_LOST});
            if (reattach) {
                engine->logf("Link lost: looking for the instrument again (%s)",
                             followed.empty() ? "the port as opened" : followed.c_str());
                lastRefusal.clear();
            }
            searching = reattach;
        }
        if (searching && !linked && mayAttempt && tryReattach()) {
            linked = true;
            searching = false;
            renameTty();
            context->post(Call{self, Call::Kind::State, 0, TSV_OK, {}, TSV_STATE_REATTACHED});
        }
        wasLinked = linked;
        guard.lock();
        if (current == 0)
            continue;
        const unsigned transfer = current;
        guard.unlock();
        const bool running = engine->isFromTransfer() || engine->isToTransfer();
        if (running) {
            const int value = engine->getTransferVal();
            if (value != lastValue) {
                lastValue = value;
                progress.store(value);
                context->post(Call{self, Call::Kind::Progress, transfer, TSV_OK, {}, value});
            }
            std::this_thread::sleep_for(kPoll);
            guard.lock();
            continue;
        }
        // Ended: the instrument is back in the old mode once the closing
        // switch is done.
        engine->finishClosingSwitch();
        std::string text = engine->textOf(engine->lastError);
        tsv_status status = statusOfEnd(text);
        // A procedure that noticed the loss by an answer that did not come
        // (its start, its mode switch, its preparation) ends with the text
        // of that step; the host is told what happened: the link is gone.
        if ((status == TSV_ERR_IO || status == TSV_ERR_TIMEOUT) && !engine->IsInitialized()) {
            engine->logf("The link was lost during the transfer: it ends as \"%s\" (the procedure said \"%s\")",
                         kLostLinkText, text.c_str());
            text = kLostLinkText;
            status = TSV_ERR_NO_DEVICE;
        }
        lastValue = 0;
        guard.lock();
        endText = text;
        ends[transfer - 1] = status;
        current = 0;
        changed.notify_all();
        guard.unlock();
        context->post(Call{self, Call::Kind::End, transfer, status, text, 0});
        guard.lock();
    }
}

namespace {

// What an identification leaves in the engine, kept across an attempt that
// finds another instrument: the session's identity stays its own.
struct LinkSnapshot {
    std::string name, version, serial;
    int kavloVersion = 0;
    int maxPacketSize = 0;

    explicit LinkSnapshot(const FTDI& e)
        : name(e.textOf(e.linkName)), version(e.textOf(e.linkVersion)), serial(e.textOf(e.linkSerial)),
          kavloVersion(e.kavloVersion.load()), maxPacketSize(e.maxPacketSize.load())
    {
    }
    void restore(FTDI& e) const
    {
        e.setText(e.linkName, name);
        e.setText(e.linkVersion, version);
        e.setText(e.linkSerial, serial);
        e.kavloVersion.store(kavloVersion);
        e.maxPacketSize.store(maxPacketSize);
    }
};

// Closes the port the attempt opened, as a lost link leaves it.
void dropPort(FTDI& e)
{
    std::lock_guard<std::mutex> lock(e.portLock);
    e.setUSBError();
}

}  // namespace

bool tsv_session::tryReattach()
{
    std::unique_lock<std::mutex> op(opLock, std::try_to_lock);
    if (!op.owns_lock())
        return false;  // an identification or a start (which finds no device), or a close
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (closing || current != 0)
            return false;
    }
    FTDI& e = *engine;
    const LinkSnapshot before(e);
    char name[kDescriptionSize * 4] = {};
    int length = 0;
    if (!e.initUsbSerial(name, sizeof name, &length)) {
        if (e.IsInitialized())
            dropPort(e);  // opened, but no receive thread serves it
        return false;
    }
    const int known = generation.load();
    if (known != 0) {
        // The same instrument, or none: another one behind the adapter is
        // not this session's.
        int found = 0;
        if (e.sendNewLink())
            found = TSV_GENERATION_NEW;
        else if (e.sendLink())
            found = TSV_GENERATION_OLD;
        const std::string serial = e.textOf(e.linkSerial);
        if (found != known || serial != before.serial) {
            char refusal[256];
            if (found == 0)
                std::snprintf(refusal, sizeof refusal, "the instrument does not identify itself");
            else
                std::snprintf(refusal, sizeof refusal,
                              "the instrument there (generation %d, serial '%s') is not this session's "
                              "(generation %d, serial '%s')",
                              found, serial.c_str(), known, before.serial.c_str());
            before.restore(e);
            dropPort(e);
            if (lastRefusal != refusal) {
                lastRefusal = refusal;
                e.logf("Reattach refused: %s; looking on", refusal);
            }
            return false;
        }
    }
    e.logf("Reattached: '%s'", name);
    lastRefusal.clear();
    return true;
}

void tsv_session::renameTty()
{
#if defined(__linux__)
    if (url.kind != PortUrl::Kind::Tty || ttySerial.empty())
        return;
    // The port the driver's listing takes: the chip's first that matches.
    const std::vector<tessavo::SerialPortInfo> ports =
        tessavo::findPortsBySerial(ttySerial, ttyInterface, roots.sys, roots.dev);
    if (ports.empty() || ports.front().path == url.path)
        return;
    engine->logf("The instrument's port is now %s", ports.front().path.c_str());
    std::lock_guard<std::mutex> guard(context->lock);
    url.path = ports.front().path;
    url.text = "tty:" + url.path;
    url.key = url.text;
#endif
}

namespace {

bool onCallbackThread(const tsv_context* context)
{
    return callbackContextOfThread == context;
}

// Starts a transfer with `start` (the engine's start); under opLock.
tsv_status startTransfer(tsv_session* s, unsigned* transfer, bool (FTDI::*start)())
{
    std::lock_guard<std::mutex> guard(s->stateLock);
    if (s->closing)
        return TSV_ERR_CLOSED;
    if (s->current != 0)
        return TSV_ERR_BUSY;
    if (!s->engine->IsInitialized())
        return TSV_ERR_NO_DEVICE;
    if (s->generation.load() == 0)
        return TSV_ERR_NOT_IDENTIFIED;
    try {
        s->ends.reserve(s->ends.size() + 1);
    } catch (const std::bad_alloc&) {
        return TSV_ERR_NO_MEMORY;
    }
    if (!((*s->engine).*start)())
        return s->engine->IsInitialized() ? TSV_ERR_IO : TSV_ERR_NO_DEVICE;
    s->ends.push_back(TSV_OK);
    s->current = ++s->started;
    s->progress.store(0);
    if (transfer != nullptr)
        *transfer = s->current;
    s->changed.notify_all();
    return TSV_OK;
}

void fillIdentity(tsv_session* s, tsv_identity* identity)
{
    tsv_identity filled;
    std::memset(&filled, 0, sizeof filled);
    filled.size = sizeof filled;
    filled.generation = s->generation.load();
    filled.version = s->engine->kavloVersion.load();
    copyField(filled.name, sizeof filled.name, s->engine->textOf(s->engine->linkName));
    copyField(filled.link_version, sizeof filled.link_version, s->engine->textOf(s->engine->linkVersion));
    copyField(filled.serial, sizeof filled.serial, s->engine->textOf(s->engine->linkSerial));
    // As much as the host's struct holds; its own size stays.
    const size_t n = std::min(identity->size, sizeof filled);
    std::memcpy(reinterpret_cast<char*>(identity) + sizeof(size_t), reinterpret_cast<const char*>(&filled) + sizeof(size_t),
                n - sizeof(size_t));
}

}  // namespace

namespace tessavo::session {

tsv_status openOnDriver(tsv_context* context, const char* url, std::unique_ptr<Driver> given, unsigned flags,
                        const tsv_callbacks* callbacks, void* user, tsv_session** session, const DeviceRoots* roots)
{
    if (session == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    *session = nullptr;
    if (context == nullptr || url == nullptr || (flags & ~TSV_OPEN_REATTACH) != 0)
        return TSV_ERR_INVALID_ARGUMENT;
    if (callbacks != nullptr && callbacks->size < sizeof(size_t))
        return TSV_ERR_INVALID_ARGUMENT;
    std::shared_ptr<tsv_session> s;
    try {
        s = std::make_shared<tsv_session>();
        s->context = context;
        s->user = user;
        s->reattach = (flags & TSV_OPEN_REATTACH) != 0;
        s->logQueue.owner = s.get();
        if (callbacks != nullptr) {
            // As much as the host's struct holds; the rest stays null.
            const size_t n = std::min(callbacks->size, sizeof s->callbacks);
            std::memcpy(&s->callbacks, callbacks, n);
        }
        s->callbacks.size = sizeof s->callbacks;
        std::string why;
        if (!parsePortUrl(url, s->url, &why))
            return TSV_ERR_INVALID_ARGUMENT;
        if (roots != nullptr)
            s->roots = *roots;
#if defined(__linux__)
        if (s->reattach && s->url.kind == PortUrl::Kind::Tty)
            s->ttySerial = tessavo::usbSerialOfPort(s->url.path, s->roots.sys, &s->ttyInterface);
#endif
        // Reserved before it is opened: of two opens of one port, one wins.
        {
            std::lock_guard<std::mutex> guard(context->lock);
            if (context->stopping)
                return TSV_ERR_CLOSED;
            if (!s->url.key.empty())
                for (const auto& other : context->sessions)
                    if (other->url.key == s->url.key)
                        return TSV_ERR_BUSY;
            context->sessions.push_back(s);
        }
        const auto unreserve = [&] {
            std::lock_guard<std::mutex> guard(context->lock);
            context->sessions.erase(std::remove(context->sessions.begin(), context->sessions.end(), s),
                                    context->sessions.end());
        };
        std::shared_ptr<Driver> driver(given ? std::move(given)
                                             : driverForUrl(s->url, &why, s->reattach ? &s->roots : nullptr,
                                                            &s->followed));
        if (!driver) {
            unreserve();
            return TSV_ERR_NO_DEVICE;
        }
        s->engine = std::make_unique<FTDI>(std::move(driver));
        char name[kDescriptionSize * 4] = {};
        int length = 0;
        if (!s->engine->initUsbSerial(name, sizeof name, &length)) {
            s->engine.reset();
            unreserve();
            return TSV_ERR_NO_DEVICE;
        }
        try {
            s->watcher = std::thread([raw = s.get()] { raw->watch(); });
        } catch (...) {
            s->engine.reset();
            unreserve();
            return TSV_ERR_NO_MEMORY;
        }
        *session = s.get();
        return TSV_OK;
    } catch (const std::bad_alloc&) {
        return TSV_ERR_NO_MEMORY;
    } catch (...) {
        return TSV_ERR_NO_MEMORY;
    }
}

}  // namespace tessavo::session

extern "C" {

TESSAVO_EXPORT const char* tsv_strerror(tsv_status status)
{
    switch (status) {
    case TSV_OK:
        return "success";
    case TSV_EMPTY:
        return "the database is empty";
    case TSV_CANCELLED:
        return "cancelled";
    case TSV_ERR_INVALID_ARGUMENT:
        return "invalid argument";
    case TSV_ERR_NOT_FOUND:
        return "not found";
    case TSV_ERR_BUSY:
        return "busy";
    case TSV_ERR_NO_DEVICE:
        return "no device";
    case TSV_ERR_TIMEOUT:
        return "time-out";
    case TSV_ERR_INSTRUMENT:
        return "the instrument reported an error";
    case TSV_ERR_NOT_IDENTIFIED:
        return "the instrument did not identify itself";
    case TSV_ERR_WRONG_THREAD:
        return "a blocking call on the callback thread";
    case TSV_ERR_CLOSED:
        return "closed";
    case TSV_ERR_IO:
        return "the transfer failed";
    case TSV_ERR_NO_MEMORY:
        return "out of memory";
    case TSV_ERR_BUFFER_TOO_SMALL:
        return "the buffer is too small";
    case TSV_ERR_INVALID_BUFFER:
        return "the import check refuses the buffer";
    }
    return "unknown status";
}

TESSAVO_EXPORT tsv_status tsv_context_new(unsigned flags, tsv_context** context)
{
    if (context == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    *context = nullptr;
    if ((flags & ~TSV_CONTEXT_HOST_DISPATCH) != 0)
        return TSV_ERR_INVALID_ARGUMENT;
    try {
        auto made = std::make_unique<tsv_context>(flags);
        if (!made->hostDispatch())
            made->thread = std::thread([c = made.get()] { c->loop(); });
        *context = made.release();
        return TSV_OK;
    } catch (...) {
        return TSV_ERR_NO_MEMORY;
    }
}

TESSAVO_EXPORT tsv_status tsv_context_free(tsv_context* context)
{
    if (context == nullptr)
        return TSV_OK;
    if (onCallbackThread(context))
        return TSV_ERR_WRONG_THREAD;
    // The watches end first, as tsv_unwatch_ports() ends each, then their
    // thread.
    {
        std::unique_lock<std::mutex> guard(context->lock);
        context->watchesEnded = true;
        while (!context->watches.empty())
            context->dropWatch(context->watches.front());
        context->idle.wait(guard, [context] { return context->runningWatch == nullptr; });
    }
    {
        std::lock_guard<std::mutex> guard(context->watcherLock);
        {
            std::lock_guard<std::mutex> live(context->lock);
            context->livePortWatcher = nullptr;
        }
        context->portWatcher.reset();
    }
    for (;;) {
        tsv_session* next = nullptr;
        {
            std::lock_guard<std::mutex> guard(context->lock);
            if (!context->sessions.empty())
                next = context->sessions.front().get();
        }
        if (next == nullptr)
            break;
        // Another thread closing it first removes it when it is done.
        if (tsv_close(next) == TSV_ERR_CLOSED)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> guard(context->lock);
        context->stopping = true;
        context->queue.clear();
        context->queued.notify_all();
    }
    if (context->thread.joinable())
        context->thread.join();
    delete context;
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_dispatch(tsv_context* context, int timeout_ms)
{
    if (context == nullptr || !context->hostDispatch())
        return TSV_ERR_INVALID_ARGUMENT;
    if (onCallbackThread(context))
        return TSV_ERR_WRONG_THREAD;  // a callback dispatching again
    std::unique_lock<std::mutex> guard(context->lock);
    const auto ready = [context] { return !context->queue.empty(); };
    if (timeout_ms < 0)
        context->queued.wait(guard, ready);
    else
        context->queued.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready);
    if (context->queue.empty())
        return TSV_ERR_TIMEOUT;
    callbackContextOfThread = context;
    // What is queued now; calls queued by these callbacks wait for the next dispatch.
    for (size_t n = context->queue.size(); n > 0 && !context->queue.empty(); --n)
        context->runFront(guard);
    callbackContextOfThread = nullptr;
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_list_ports(tsv_context* context, tsv_port_info*** ports, size_t* count)
{
    if (ports == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    *ports = nullptr;
    if (count != nullptr)
        *count = 0;
    if (context == nullptr || count == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    std::vector<tsv_port_info*> list;
    const auto drop = [&list] {
        for (tsv_port_info* p : list)
            delete p;
    };
    try {
        tessavo::session::PortLister lister;
        {
            std::lock_guard<std::mutex> guard(context->sourceLock);
            lister = context->portSource.list;
        }
        // A listing that failed part way gives what it found.
        std::vector<tsv_port_info> listed;
        if (lister)
            lister(listed);
        const std::vector<tsv_port_info> all = tessavo::session::portList(std::move(listed), context->heldPorts());
        list.reserve(all.size());
        for (const tsv_port_info& entry : all)
            list.push_back(new tsv_port_info(entry));
        auto** array = new tsv_port_info*[list.size() + 1];
        std::copy(list.begin(), list.end(), array);
        array[list.size()] = nullptr;
        *ports = array;
        *count = list.size();
        return TSV_OK;
    } catch (...) {
        drop();
        return TSV_ERR_NO_MEMORY;
    }
}

TESSAVO_EXPORT tsv_status tsv_watch_ports(tsv_context* context, tsv_port_callback callback, void* user,
                                          int enumerate, unsigned* id)
{
    if (id != nullptr)
        *id = 0;
    if (context == nullptr || callback == nullptr || id == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    std::shared_ptr<PortWatchEntry> watch;
    try {
        watch = std::make_shared<PortWatchEntry>();
        watch->callback = callback;
        watch->user = user;
        std::lock_guard<std::mutex> guard(context->lock);
        if (context->watchesEnded)
            return TSV_ERR_CLOSED;
        context->watches.reserve(context->watches.size() + 1);
        // Numbers are not given twice while a watch has one (0 is none).
        do
            watch->id = ++context->lastWatch;
        while (watch->id == 0 || std::any_of(context->watches.begin(), context->watches.end(),
                                             [&watch](const auto& w) { return w->id == watch->id; }));
        context->watches.push_back(watch);
        // Set before its first call can run: a callback may end it at once.
        *id = watch->id;
    } catch (...) {
        return TSV_ERR_NO_MEMORY;
    }
    const auto fail = [context, &watch, id](tsv_status status) {
        std::lock_guard<std::mutex> guard(context->lock);
        context->dropWatch(watch);
        *id = 0;
        return status;
    };
    std::lock_guard<std::mutex> guard(context->watcherLock);
    {
        std::lock_guard<std::mutex> ended(context->lock);
        if (context->watchesEnded)
            return fail(TSV_ERR_CLOSED);
    }
    if (!context->portWatcher) {
        try {
            tessavo::session::PortSource source;
            {
                std::lock_guard<std::mutex> sourceGuard(context->sourceLock);
                source = context->portSource;
            }
            tessavo::session::PortWatcher::Hooks hooks;
            hooks.held = [context] { return context->heldPorts(); };
            hooks.post = [context](std::vector<tessavo::session::PortReport>& reports) { context->postPorts(reports); };
            context->portWatcher = std::make_unique<tessavo::session::PortWatcher>(std::move(source), std::move(hooks));
            std::lock_guard<std::mutex> live(context->lock);
            context->livePortWatcher = context->portWatcher.get();
        } catch (...) {
            return fail(TSV_ERR_NO_MEMORY);
        }
    }
    // Its first listing, here: the ports there when it returns are the
    // ones it enumerates (or leaves out).
    if (!context->portWatcher->add(watch->id, enumerate != 0))
        return fail(TSV_ERR_NO_MEMORY);
    std::lock_guard<std::mutex> added(context->lock);
    watch->added = true;
    // Ended by one of its first calls already: the thread forgets it now.
    if (watch->ended)
        context->portWatcher->remove(watch->id);
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_unwatch_ports(tsv_context* context, unsigned id)
{
    if (context == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    {
        std::unique_lock<std::mutex> guard(context->lock);
        const auto it = std::find_if(context->watches.begin(), context->watches.end(),
                                     [id](const auto& w) { return w->id == id; });
        if (it == context->watches.end())
            return TSV_ERR_NOT_FOUND;
        const std::shared_ptr<PortWatchEntry> watch = *it;
        context->dropWatch(watch);
        // The watches' thread forgets it at its next round, without holding
        // this call up for a listing under way.
        if (watch->added && context->livePortWatcher != nullptr)
            context->livePortWatcher->remove(id);
        // A call of it under way on another thread returns first; from its
        // own callback, the call that runs is this thread's.
        context->idle.wait(guard, [context, &watch] {
            return context->runningWatch != watch.get() || context->runningWatchOn == std::this_thread::get_id();
        });
    }
    return TSV_OK;
}

TESSAVO_EXPORT void tsv_free_port_list(tsv_port_info** ports)
{
    if (ports == nullptr)
        return;
    for (tsv_port_info** p = ports; *p != nullptr; ++p)
        delete *p;
    delete[] ports;
}

TESSAVO_EXPORT tsv_status tsv_open(tsv_context* context, const char* url, unsigned flags,
                                   const tsv_callbacks* callbacks, void* user, tsv_session** session)
{
    return tessavo::session::openOnDriver(context, url, nullptr, flags, callbacks, user, session);
}

TESSAVO_EXPORT tsv_status tsv_close(tsv_session* session)
{
    if (session == nullptr)
        return TSV_OK;
    tsv_context* context = session->context;
    std::shared_ptr<tsv_session> keep;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        for (const auto& s : context->sessions)
            if (s.get() == session)
                keep = s;
        if (!keep || session->closed)
            return TSV_ERR_CLOSED;
        session->closed = true;
        // Its pending calls go; a callback of it running on another thread
        // is waited for below.
        context->queue.erase(std::remove_if(context->queue.begin(), context->queue.end(),
                                            [session](const Call& c) { return c.session.get() == session; }),
                             context->queue.end());
    }
    {
        std::lock_guard<std::mutex> guard(session->stateLock);
        session->closing = true;
        session->changed.notify_all();
    }
    // No identification or start is under way past this point.
    std::lock_guard<std::mutex> op(session->opLock);
    // A transfer ends as an abort ends it and the instrument is switched
    // back to the old mode, while the receive thread still serves the port.
    session->engine->endTransferBeforeClose();
    {
        std::unique_lock<std::mutex> guard(session->stateLock);
        session->watcherStop = true;
        session->changed.notify_all();
    }
    if (session->watcher.joinable())
        session->watcher.join();
    {
        std::unique_lock<std::mutex> guard(session->stateLock);
        if (session->current != 0) {
            session->ends[session->current - 1] = TSV_CANCELLED;
            session->current = 0;
        }
        session->changed.notify_all();
        session->changed.wait(guard, [session] { return session->waiters == 0; });
    }
    {
        std::unique_lock<std::mutex> guard(context->lock);
        context->idle.wait(guard, [context, session] {
            return context->running != session || context->runningOn == std::this_thread::get_id();
        });
    }
    session->engine.reset();
    {
        std::lock_guard<std::mutex> guard(context->lock);
        context->sessions.erase(std::remove(context->sessions.begin(), context->sessions.end(), keep),
                                context->sessions.end());
    }
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_set_log_folder(tsv_session* session, const char* dir)
{
    if (session == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    session->engine->EnableLog(dir != nullptr ? dir : "");
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_set_log_callback(tsv_session* session, tsv_log_callback callback, void* user)
{
    if (session == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    tsv_context* context = session->context;
    {
        std::lock_guard<std::mutex> guard(context->lock);
        if (session->closed)
            return TSV_ERR_CLOSED;
        session->logCallback = callback;
        session->logUser = user;
        session->logDropped = 0;
        // Lines queued before a change go to the callback as it is when
        // they run; none to a callback that was removed (runFront).
    }
    session->engine->setLogSink(callback != nullptr ? &session->logQueue : nullptr);
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_identify(tsv_session* session, tsv_identity* identity)
{
    if (session == nullptr || (identity != nullptr && identity->size < sizeof(size_t)))
        return TSV_ERR_INVALID_ARGUMENT;
    if (onCallbackThread(session->context))
        return TSV_ERR_WRONG_THREAD;
    std::lock_guard<std::mutex> op(session->opLock);
    {
        std::lock_guard<std::mutex> guard(session->stateLock);
        if (session->closing)
            return TSV_ERR_CLOSED;
        if (session->current != 0)
            return TSV_ERR_BUSY;
    }
    FTDI& engine = *session->engine;
    if (!engine.IsInitialized())
        return TSV_ERR_NO_DEVICE;
    engine.finishClosingSwitch();
    // As a host of the exports does it: the new identification first.
    int generation = 0;
    if (engine.sendNewLink())
        generation = TSV_GENERATION_NEW;
    else if (engine.sendLink())
        generation = TSV_GENERATION_OLD;
    session->generation.store(generation);
    if (identity != nullptr)
        fillIdentity(session, identity);
    if (generation == 0)
        return engine.IsInitialized() ? TSV_ERR_NOT_IDENTIFIED : TSV_ERR_NO_DEVICE;
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_get_identity(tsv_session* session, tsv_identity* identity)
{
    if (session == nullptr || identity == nullptr || identity->size < sizeof(size_t))
        return TSV_ERR_INVALID_ARGUMENT;
    fillIdentity(session, identity);
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_start_download(tsv_session* session, unsigned* transfer)
{
    if (session == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> op(session->opLock);
    return startTransfer(session, transfer, &FTDI::startTransferFromKavlo);
}

TESSAVO_EXPORT tsv_status tsv_start_upload(tsv_session* session, const void* data, size_t size, unsigned flags,
                                           unsigned* transfer)
{
    if (session == nullptr || (data == nullptr && size > 0) || size > static_cast<size_t>(INT_MAX) ||
        (flags & ~TSV_UPLOAD_FORCE) != 0)
        return TSV_ERR_INVALID_ARGUMENT;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if ((flags & TSV_UPLOAD_FORCE) == 0) {
        // The check needs the generation; a start before the identification
        // is refused as startTransfer refuses it.
        const int generation = session->generation.load();
        if (generation == 0)
            return TSV_ERR_NOT_IDENTIFIED;
        std::string why;
        if (tessavo::session::checkImportBuffer(generation, bytes, size, session->engine->measurementAccumulator,
                                                &why) ==
            tessavo::session::ImportVerdict::Refused) {
            session->engine->logf("Upload refused by the import check: %s", why.c_str());
            return TSV_ERR_INVALID_BUFFER;
        }
    }
    std::lock_guard<std::mutex> op(session->opLock);
    {
        std::lock_guard<std::mutex> guard(session->stateLock);
        if (session->closing)
            return TSV_ERR_CLOSED;
        if (session->current != 0)
            return TSV_ERR_BUSY;
    }
    // Starts hold opLock, so the buffer cannot change hands before the start.
    static const unsigned char empty[1] = {0};
    if (session->engine->SetKavloData(bytes != nullptr ? bytes : empty, static_cast<int>(size)) < 0)
        return TSV_ERR_NO_MEMORY;
    return startTransfer(session, transfer, &FTDI::startTransferToKavlo);
}

TESSAVO_EXPORT tsv_status tsv_cancel(tsv_session* session, unsigned transfer)
{
    if (session == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(session->stateLock);
    if (transfer == 0 || transfer > session->started)
        return TSV_ERR_NOT_FOUND;
    if (transfer == session->current)
        session->engine->SetAbort();
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_wait(tsv_session* session, unsigned transfer, int timeout_ms, tsv_status* end)
{
    if (session == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    if (onCallbackThread(session->context))
        return TSV_ERR_WRONG_THREAD;
    std::unique_lock<std::mutex> guard(session->stateLock);
    if (transfer == 0 || transfer > session->started)
        return TSV_ERR_NOT_FOUND;
    const auto done = [session, transfer] { return session->current != transfer || session->closing; };
    ++session->waiters;
    if (timeout_ms < 0)
        session->changed.wait(guard, done);
    else
        session->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), done);
    --session->waiters;
    const bool ended = session->current != transfer;
    const tsv_status status = session->ends[transfer - 1];
    session->changed.notify_all();
    if (!ended)
        return session->closing ? TSV_ERR_CLOSED : TSV_ERR_TIMEOUT;
    if (end != nullptr)
        *end = status;
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_get_progress(tsv_session* session, int* value)
{
    if (session == nullptr || value == nullptr)
        return TSV_ERR_INVALID_ARGUMENT;
    *value = session->progress.load();
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_get_end_text(tsv_session* session, char* buffer, size_t capacity, size_t* length)
{
    if (session == nullptr || (buffer == nullptr && capacity > 0))
        return TSV_ERR_INVALID_ARGUMENT;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(session->stateLock);
        text = session->endText;
    }
    if (length != nullptr)
        *length = text.size();
    if (capacity < text.size() + 1)
        return TSV_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return TSV_OK;
}

TESSAVO_EXPORT tsv_status tsv_get_data(tsv_session* session, void* buffer, size_t capacity, size_t* length)
{
    if (session == nullptr || length == nullptr || (buffer == nullptr && capacity > 0))
        return TSV_ERR_INVALID_ARGUMENT;
    FTDI& engine = *session->engine;
    const int held = engine.getKavDataLength();
    *length = held > 0 ? static_cast<size_t>(held) : 0;
    if (capacity < *length)
        return TSV_ERR_BUFFER_TOO_SMALL;
    if (*length == 0)
        return TSV_OK;
    // The engine copies all or nothing under its data lock; the length may
    // have grown meanwhile (a download under way).
    const int room = static_cast<int>(std::min(capacity, static_cast<size_t>(INT_MAX)));
    const int copied = engine.GetKavloData(static_cast<unsigned char*>(buffer), room);
    if (copied < 0) {
        *length = static_cast<size_t>(engine.getKavDataLength());
        return TSV_ERR_BUFFER_TOO_SMALL;
    }
    *length = static_cast<size_t>(copied);
    return TSV_OK;
}

}  // extern "C"

namespace tessavo::session {

void setPortSource(tsv_context* context, PortSource source)
{
    std::lock_guard<std::mutex> guard(context->sourceLock);
    context->portSource = std::move(source);
}

}  // namespace tessavo::session
