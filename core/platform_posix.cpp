// Events and threads on POSIX systems.
#include "core/platform.h"

#include "core/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tessavo {

// The flag, guarded by the mutex, is the event itself; the condition variable only wakes waiters.
// A signal set before anyone waits is therefore kept, and several set() calls before a wait count
// as one.
struct Event::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
};

Event::Event(const char* /*name*/) : impl_(std::make_unique<Impl>()) {}
Event::~Event() = default;

bool Event::set()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->signalled = true;
    }
    // Notified after the lock is released, so the woken thread need not block on it; one waiter is
    // enough, since one signal serves one wait.
    impl_->cv.notify_one();
    return true;
}

void Event::reset()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->signalled = false;
}

WaitResult Event::wait(int64_t ms)
{
    return waitRealNs(scaledMs(ms).count());
}

WaitResult Event::waitRealNs(int64_t ns)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // A wait of no time only looks (a time scale near zero makes every wait
    // one): the condition variable would still go to the kernel.
    const bool got = ns <= 0 ? impl_->signalled
                             : impl_->cv.wait_for(lock, std::chrono::nanoseconds(ns),
                                                  [this] { return impl_->signalled; });
    if (!got)
        return WaitResult::TimedOut;
    // Cleared under the same lock that saw it set, so two waiters cannot both consume one signal.
    impl_->signalled = false;
    return WaitResult::Signalled;
}

void* Event::nativeHandle() const
{
    return nullptr;
}

struct Thread::Impl {
    std::thread thread;
};

namespace {
std::atomic<uint32_t> nextThreadId{1};
}

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread()
{
    join();
}

bool Thread::started() const
{
    return impl_->thread.joinable();
}

bool Thread::alive() const
{
    return running();
}

void Thread::finished(Thread* self)
{
    // The release pairs with the acquire in running(): a thread that reads false also sees what
    // the procedure wrote.
    self->running_.store(false, std::memory_order_release);
}

bool Thread::start(Procedure procedure, void* argument)
{
    // Waits for an earlier procedure to return; assigning to a std::thread that is still joinable
    // would terminate the process.
    join();
    // Set before the thread exists: a short procedure could otherwise finish first, and its false
    // would be overwritten by a true that nothing clears.
    running_.store(true, std::memory_order_release);
    try {
        impl_->thread = std::thread([this, procedure, argument] {
            procedure(argument);
            finished(this);
        });
    } catch (const std::system_error& e) {
        running_.store(false, std::memory_order_release);
        lastError_ = e.code().value();
        return false;
    }
    id_ = nextThreadId.fetch_add(1);
    return true;
}

// Does nothing when no thread was started or it was already joined, so start() and the destructor
// can call it unconditionally.
void Thread::join()
{
    if (impl_->thread.joinable())
        impl_->thread.join();
}

void preciseTimers()
{
#if defined(__linux__)
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);  // 1 us, in nanoseconds
#endif
}

}  // namespace tessavo
