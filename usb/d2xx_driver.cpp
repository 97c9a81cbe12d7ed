// FTDI's D2XX library, loaded at run time. Every function is resolved when
// the library is loaded; if one is missing the whole driver is dropped, so a
// broken installation means "no device", never a crash on first use.
#include "usb/d2xx_abi.h"
#include "usb/driver.h"
#include "usb/dynlib.h"

#include "core/platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace tessavo {
namespace {

using namespace d2xx;

#if defined(_WIN32)
// The name is given without a folder, so a load by this name alone leaves the search to the
// system.
constexpr const char* kDefaultLibrary = "FTD2XX.dll";
#else
constexpr const char* kDefaultLibrary = "libftd2xx.so";
#endif

struct Functions {
    ListDevicesFn listDevices;
    OpenFn open;
    OpenExFn openEx;  // optional: without it a device is found by listing
    ResetDeviceFn resetDevice;
    SetBaudRateFn setBaudRate;
    SetDataCharacteristicsFn setDataCharacteristics;
    SetFlowControlFn setFlowControl;
    SetLatencyTimerFn setLatencyTimer;
    PurgeFn purge;
    SetTimeoutsFn setTimeouts;
    SetEventNotificationFn setEventNotification;
    GetQueueStatusFn getQueueStatus;
    ReadFn read;
    WriteFn write;
    GetModemStatusFn getModemStatus;
    CloseFn close;
};

// Looks up one export and casts it to the slot's type. The cast checks nothing, so the types in
// d2xx_abi.h must match the library. `missing` must not be null and keeps the first name that
// failed: with FT_Open and FT_Read both absent it reads FT_Open.
template <typename Fn>
bool resolve(const DynamicLibrary& library, const char* name, Fn& slot, std::string* missing)
{
    slot = reinterpret_cast<Fn>(library.symbol(name));
    if (slot == nullptr && missing->empty())
        *missing = name;
    return slot != nullptr;
}

// Status is an unsigned long, 64 bits wide on 64-bit Linux, while FT_STATUS has 32, so the low 32
// bits are kept.
FT_STATUS narrow(Status status)
{
    return static_cast<FT_STATUS>(status);
}

#if !defined(_WIN32)
// Hands the library's condition-variable signal on to our event. Its thread
// ends with the bridge: it runs our code, which an unload takes away.
class EventBridge {
public:
    EventBridge()
    {
        pthread_mutex_init(&handle_.eMutex, nullptr);
        pthread_cond_init(&handle_.eCondVar, nullptr);
        handle_.iVar = 0;
        // Started last, because run() locks the mutex and reads iVar at once; both must be set up
        // by then.
        thread_ = std::thread([this] { run(); });
    }
    ~EventBridge()
    {
        // stop_ is set under the mutex, so run() either sees it before it waits or is woken by the
        // broadcast. The condition and the mutex are destroyed only after the join, when run() no
        // longer touches them.
        pthread_mutex_lock(&handle_.eMutex);
        stop_ = true;
        pthread_cond_broadcast(&handle_.eCondVar);
        pthread_mutex_unlock(&handle_.eMutex);
        thread_.join();
        pthread_cond_destroy(&handle_.eCondVar);
        pthread_mutex_destroy(&handle_.eMutex);
    }
    EventBridge(const EventBridge&) = delete;
    EventBridge& operator=(const EventBridge&) = delete;
    EventHandle* handle() { return &handle_; }
    // With a null event, run() consumes signals without passing them on. The pointer is atomic
    // because run() reads it while it does not hold eMutex.
    void target(Event* event) { target_.store(event, std::memory_order_release); }

private:
    // Waits for iVar, clears it and sets the target event. Several signals before the thread wakes
    // collapse into one set(), so one set() can stand for many arrivals.
    void run()
    {
        pthread_mutex_lock(&handle_.eMutex);
        while (!stop_) {
            // The flag is tested before waiting because a condition does not remember a signal
            // sent while nobody waits; iVar does.
            if (handle_.iVar == 0) {
                timespec until{};
                // pthread_cond_timedwait takes an absolute time, measured on CLOCK_REALTIME for a
                // condition with default attributes. After about 100 ms without a signal the loop
                // tests stop_ and iVar again, as it does after a spurious wake-up.
                clock_gettime(CLOCK_REALTIME, &until);
                until.tv_nsec += 100 * 1000 * 1000;
                // tv_nsec must stay below one second: 950,000,000 plus 100,000,000 is
                // 1,050,000,000, which becomes one more second and 50,000,000.
                if (until.tv_nsec >= 1000000000) {
                    until.tv_sec += 1;
                    until.tv_nsec -= 1000000000;
                }
                pthread_cond_timedwait(&handle_.eCondVar, &handle_.eMutex, &until);
                continue;
            }
            // Cleared before the mutex is released, so bytes that arrive during set() raise the
            // flag again and the next pass sees it. The mutex is free during set(), so the library
            // can signal meanwhile.
            handle_.iVar = 0;
            pthread_mutex_unlock(&handle_.eMutex);
            if (Event* event = target_.load(std::memory_order_acquire))
                event->set();
            pthread_mutex_lock(&handle_.eMutex);
        }
        pthread_mutex_unlock(&handle_.eMutex);
    }
    EventHandle handle_{};
    std::atomic<Event*> target_{nullptr};
    bool stop_ = false;  // guarded by handle_.eMutex
    std::thread thread_;
};
#endif

class D2xxDriver final : public Driver {
public:
    D2xxDriver(std::unique_ptr<DynamicLibrary> library, const Functions& fn) : library_(std::move(library)), fn_(fn) {}

    FT_STATUS listDeviceCount(uint32_t* count) override
    {
        uint64_t n = 0;
        // With FT_LIST_NUMBER_ONLY the first argument is the address that receives the count.
        const FT_STATUS status = narrow(fn_.listDevices(&n, nullptr, FT_LIST_NUMBER_ONLY));
        if (count != nullptr)
            *count = static_cast<uint32_t>(n);
        return status;
    }

    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override
    {
        return listText(index, FT_OPEN_BY_DESCRIPTION, buffer, capacity);
    }

    FT_STATUS listSerial(int index, char* buffer, size_t capacity) override
    {
        return listText(index, FT_OPEN_BY_SERIAL_NUMBER, buffer, capacity);
    }

    FT_STATUS listLocation(int index, uint32_t* location) override
    {
        uint64_t value = 0;
        const FT_STATUS status = narrow(fn_.listDevices(reinterpret_cast<void*>(static_cast<intptr_t>(index)), &value,
                                                        FT_LIST_BY_INDEX | FT_OPEN_BY_LOCATION));
        if (location != nullptr)
            *location = static_cast<uint32_t>(value);
        return status;
    }

    FT_STATUS openBy(const OpenTarget& target, FT_HANDLE* handle) override
    {
        if (fn_.openEx == nullptr || target.by == OpenTarget::By::Index)
            return Driver::openBy(target, handle);
        std::string text = target.text;  // the library takes a non-const pointer
        void* arg = text.data();
        Dword flags = target.by == OpenTarget::By::Serial ? FT_OPEN_BY_SERIAL_NUMBER : FT_OPEN_BY_DESCRIPTION;
        if (target.by == OpenTarget::By::Location) {
            arg = reinterpret_cast<void*>(static_cast<uintptr_t>(target.location));
            flags = FT_OPEN_BY_LOCATION;
        }
        return narrow(fn_.openEx(arg, flags, handle));
    }

    FT_STATUS open(int index, FT_HANDLE* handle) override { return narrow(fn_.open(index, handle)); }
    FT_STATUS resetDevice(FT_HANDLE h) override { return narrow(fn_.resetDevice(h)); }
    FT_STATUS setBaudRate(FT_HANDLE h, uint32_t baud) override { return narrow(fn_.setBaudRate(h, baud)); }
    FT_STATUS setDataCharacteristics(FT_HANDLE h, uint8_t w, uint8_t s, uint8_t p) override
    {
        return narrow(fn_.setDataCharacteristics(h, w, s, p));
    }
    FT_STATUS setFlowControl(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff) override
    {
        return narrow(fn_.setFlowControl(h, flow, xon, xoff));
    }
    FT_STATUS setLatencyTimer(FT_HANDLE h, uint8_t ms) override { return narrow(fn_.setLatencyTimer(h, ms)); }
    FT_STATUS purge(FT_HANDLE h, uint32_t mask) override { return narrow(fn_.purge(h, mask)); }
    FT_STATUS setTimeouts(FT_HANDLE h, uint32_t r, uint32_t w) override { return narrow(fn_.setTimeouts(h, r, w)); }

    FT_STATUS setEventNotification(FT_HANDLE h, uint32_t mask, Event* event) override
    {
#if defined(_WIN32)
        return narrow(fn_.setEventNotification(h, mask, event != nullptr ? event->nativeHandle() : nullptr));
#else
        // The bridge and its thread live as long as the driver: the library
        // may signal the condition until the handle is closed, and every
        // handle is closed before the drivers are released.
        if (!bridge_)
            bridge_ = std::make_unique<EventBridge>();
        // Set before the library is told, so a signal right after the registration finds the new
        // event. One bridge serves the whole driver, so a later registration, for whichever
        // handle, redirects the signals to its own event.
        bridge_->target(event);
        return narrow(fn_.setEventNotification(h, mask, bridge_->handle()));
#endif
    }

    FT_STATUS getQueueStatus(FT_HANDLE h, uint32_t* count) override
    {
        uint64_t n = 0;
        const FT_STATUS status = narrow(fn_.getQueueStatus(h, reinterpret_cast<Dword*>(&n)));
        if (count != nullptr)
            *count = static_cast<uint32_t>(n);
        return status;
    }

    FT_STATUS read(FT_HANDLE h, void* buffer, uint32_t count, uint32_t* got) override
    {
        uint64_t n = 0;
        const FT_STATUS status = narrow(fn_.read(h, buffer, count, reinterpret_cast<Dword*>(&n)));
        // A reported 20 for a request of 16 becomes 16, so the caller never takes more bytes as
        // read than it asked for.
        if (got != nullptr)
            *got = static_cast<uint32_t>(n > count ? count : n);
        return status;
    }

    FT_STATUS write(FT_HANDLE h, const void* buffer, uint32_t count, uint32_t* written) override
    {
        uint64_t n = 0;
        // WriteFn takes a pointer to non-const data, so the const is cast away for the call.
        const FT_STATUS status = narrow(fn_.write(h, const_cast<void*>(buffer), count, reinterpret_cast<Dword*>(&n)));
        if (written != nullptr)
            *written = static_cast<uint32_t>(n);
        return status;
    }

    FT_STATUS getModemStatus(FT_HANDLE h, uint32_t* status) override
    {
        uint64_t value = 0;
        const FT_STATUS result = narrow(fn_.getModemStatus(h, reinterpret_cast<Ulong*>(&value)));
        if (status != nullptr)
            *status = static_cast<uint32_t>(value);
        return result;
    }

    FT_STATUS close(FT_HANDLE h) override { return narrow(fn_.close(h)); }

private:
    // A device's description or serial (`which`) by index. The library writes
    // as much as it likes: it gets room of our own, and the caller the part
    // that fits.
    FT_STATUS listText(int index, Dword which, char* buffer, size_t capacity)
    {
        char text[kDescriptionSize * 4] = {};
        const FT_STATUS status = narrow(
            fn_.listDevices(reinterpret_cast<void*>(static_cast<intptr_t>(index)), text, FT_LIST_BY_INDEX | which));
        text[sizeof text - 1] = '\0';
        if (buffer != nullptr && capacity > 0) {
            const size_t n = std::min(std::strlen(text), capacity - 1);
            std::memcpy(buffer, text, n);
            buffer[n] = '\0';
        }
        return status;
    }

    // Members are destroyed in reverse order: the bridge goes first and joins its thread, and the
    // library object goes last.
    std::unique_ptr<DynamicLibrary> library_;
    Functions fn_;
#if !defined(_WIN32)
    std::unique_ptr<EventBridge> bridge_;
#endif
};

}  // namespace

std::unique_ptr<Driver> makeD2xxDriver(const std::string& library, std::string* why)
{
    std::string path = library.empty() ? kDefaultLibrary : library;
    std::string problem;
    std::unique_ptr<DynamicLibrary> loaded;
    if (library.empty()) {
        // A driver shipped beside this library wins over the system's.
        const std::string beside = DynamicLibrary::directoryOfThisLibrary() + kDefaultLibrary;
        if (beside != kDefaultLibrary && (loaded = DynamicLibrary::open(beside, nullptr)))
            path = beside;
    }
    if (!loaded)
        loaded = DynamicLibrary::open(path, &problem);
    if (!loaded) {
        if (why != nullptr)
            *why = "D2XX library " + path + " not loaded: " + problem;
        return nullptr;
    }
    Functions fn{};
    std::string missing;
    resolve(*loaded, "FT_ListDevices", fn.listDevices, &missing);
    resolve(*loaded, "FT_Open", fn.open, &missing);
    resolve(*loaded, "FT_ResetDevice", fn.resetDevice, &missing);
    resolve(*loaded, "FT_SetBaudRate", fn.setBaudRate, &missing);
    resolve(*loaded, "FT_SetDataCharacteristics", fn.setDataCharacteristics, &missing);
    resolve(*loaded, "FT_SetFlowControl", fn.setFlowControl, &missing);
    resolve(*loaded, "FT_SetLatencyTimer", fn.setLatencyTimer, &missing);
    resolve(*loaded, "FT_Purge", fn.purge, &missing);
    resolve(*loaded, "FT_SetTimeouts", fn.setTimeouts, &missing);
    resolve(*loaded, "FT_SetEventNotification", fn.setEventNotification, &missing);
    resolve(*loaded, "FT_GetQueueStatus", fn.getQueueStatus, &missing);
    resolve(*loaded, "FT_Read", fn.read, &missing);
    resolve(*loaded, "FT_Write", fn.write, &missing);
    resolve(*loaded, "FT_GetModemStatus", fn.getModemStatus, &missing);
    resolve(*loaded, "FT_Close", fn.close, &missing);
    if (!missing.empty()) {
        if (why != nullptr)
            *why = "D2XX library " + path + " lacks " + missing + "; no device";
        return nullptr;
    }
    std::string optional;
    resolve(*loaded, "FT_OpenEx", fn.openEx, &optional);
    return std::make_unique<D2xxDriver>(std::move(loaded), fn);
}

}  // namespace tessavo
