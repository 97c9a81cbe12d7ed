// Events and worker threads, the two operating-system services the library
// builds on. Win32 objects on Windows (events created under their names, as the
// instrument software always did), a mutex and a condition variable elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessavo {

enum class WaitResult { Signalled, TimedOut, Failed };

// An auto-reset event, created not signalled. A wait that sees the event
// signalled consumes the signal.
class Event {
public:
    // `name` may be null: an unnamed event.
    explicit Event(const char* name = nullptr);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Signals the event; false when the operating system refused.
    bool set();
    // Clears a pending signal.
    void reset();
    // Waits at most `ms` instrument milliseconds (scaled by the clock).
    WaitResult wait(int64_t ms);
    // Waits without scaling: the caller measured real time itself.
    WaitResult waitRealNs(int64_t ns);
    // The Win32 HANDLE on Windows (for FT_SetEventNotification), null elsewhere.
    void* nativeHandle() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A worker thread that the object starting it owns. The procedure's end is
// observable (`running`) and `join` waits for it.
class Thread {
public:
    using Procedure = unsigned (*)(void* argument);

    Thread();
    ~Thread();  // joins a thread that is still running
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts `procedure(argument)`. False when the system refused; `lastError`
    // then holds the system's error code.
    bool start(Procedure procedure, void* argument);
    // True from a successful start until the procedure has returned
    // (the STILL_ACTIVE test of the instrument software).
    bool running() const { return running_.load(std::memory_order_acquire); }
    bool started() const;
    // True while the procedure runs on a thread that still exists. At the
    // exit of a Windows process the system ends every other thread before the
    // library is unloaded: such a thread never finishes its procedure, and
    // nobody should wait for what it was doing.
    bool alive() const;
    // Waits for the procedure to return and releases the system thread.
    void join();
    uint32_t id() const { return id_; }
    long lastError() const { return lastError_; }

    // Called on the worker itself once its procedure has returned.
    static void finished(Thread* self);
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> running_{false};
    uint32_t id_ = 0;
    long lastError_ = 0;
};

// Asks the system to end the calling thread's timed sleeps and waits as
// close to their time as it can: Linux lets each one run up to 50 us late
// (the thread's timer slack) unless the thread asks for less. Nothing
// elsewhere.
void preciseTimers();

}  // namespace tessavo
