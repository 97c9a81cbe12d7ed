// Events and threads on Windows: Win32 objects, as host applications expect
// (the events can be opened by name from outside the library).
#include "core/platform.h"

#include "core/clock.h"

#include <windows.h>

namespace tessavo {

struct Event::Impl {
    HANDLE handle = nullptr;
};

Event::Event(const char* name) : impl_(std::make_unique<Impl>())
{
    impl_->handle = CreateEventA(nullptr, FALSE, FALSE, name);
}

Event::~Event()
{
    if (impl_->handle != nullptr)
        CloseHandle(impl_->handle);
}

bool Event::set()
{
    return impl_->handle != nullptr && SetEvent(impl_->handle) != 0;
}

void Event::reset()
{
    if (impl_->handle != nullptr)
        ResetEvent(impl_->handle);
}

WaitResult Event::wait(int64_t ms)
{
    return waitRealNs(scaledMs(ms).count());
}

WaitResult Event::waitRealNs(int64_t ns)
{
    if (impl_->handle == nullptr)
        return WaitResult::Failed;
    // Round up so that a short scaled time-out still waits at least a tick.
    const int64_t ms = ns <= 0 ? 0 : (ns + 999999) / 1000000;
    const DWORD rc = WaitForSingleObject(impl_->handle, static_cast<DWORD>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
    if (rc == WAIT_OBJECT_0)
        return WaitResult::Signalled;
    if (rc == WAIT_TIMEOUT)
        return WaitResult::TimedOut;
    return WaitResult::Failed;
}

void* Event::nativeHandle() const
{
    return impl_->handle;
}

struct Thread::Impl {
    HANDLE handle = nullptr;
    HANDLE begun = nullptr;  // set once the procedure is about to run
    Procedure procedure = nullptr;
    void* argument = nullptr;
    Thread* owner = nullptr;
};

namespace {

DWORD WINAPI trampoline(LPVOID raw)
{
    auto* impl = static_cast<Thread::Impl*>(raw);
    SetEvent(impl->begun);
    impl->procedure(impl->argument);
    Thread::finished(impl->owner);
    return 0;
}

}  // namespace

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread()
{
    join();
    if (impl_->begun != nullptr)
        CloseHandle(impl_->begun);
}

bool Thread::started() const
{
    return impl_->handle != nullptr;
}

bool Thread::alive() const
{
    return running() && impl_->handle != nullptr && WaitForSingleObject(impl_->handle, 0) == WAIT_TIMEOUT;
}

void Thread::finished(Thread* self)
{
    self->running_.store(false, std::memory_order_release);
}

bool Thread::start(Procedure procedure, void* argument)
{
    join();
    impl_->procedure = procedure;
    impl_->argument = argument;
    impl_->owner = this;
    running_.store(true, std::memory_order_release);
    if (impl_->begun == nullptr)
        impl_->begun = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    impl_->handle = CreateThread(nullptr, 0, trampoline, impl_.get(), 0, &id);
    if (impl_->handle == nullptr) {
        running_.store(false, std::memory_order_release);
        lastError_ = static_cast<long>(GetLastError());
        return false;
    }
    // Return only once the new thread runs our code: a thread still waiting
    // for the loader (its attach notification) when the host unloads the
    // library could neither start nor end.
    HANDLE both[2] = {impl_->begun, impl_->handle};
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
    id_ = id;
    return true;
}

void Thread::join()
{
    if (impl_->handle == nullptr)
        return;
    // The end of the procedure is the end that counts. When the host unloads
    // the library with FreeLibrary, a thread cannot leave the process until
    // the loader lock is free again, so waiting for the thread handle alone
    // would never end; at process exit the thread is gone without having
    // finished its procedure, and then the handle is what tells.
    while (running() && WaitForSingleObject(impl_->handle, 5) == WAIT_TIMEOUT) {
    }
    CloseHandle(impl_->handle);
    impl_->handle = nullptr;
}

void preciseTimers() {}

}  // namespace tessavo
