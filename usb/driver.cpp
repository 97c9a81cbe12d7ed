#include "usb/driver.h"

#include "core/lasting.h"
#include "usb/receiver.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tessavo {
namespace {

// Stands in when no real driver can be had. Counting devices succeeds with zero, so a caller sees
// an ordinary empty list rather than an error. open never gives out a handle, so the operations
// that take one answer FT_INVALID_HANDLE.
class NoDeviceDriver final : public Driver {
public:
    FT_STATUS listDeviceCount(uint32_t* count) override
    {
        if (count != nullptr)
            *count = 0;
        return FT_OK;
    }
    FT_STATUS listDescription(int, char* buffer, size_t capacity) override
    {
        if (buffer != nullptr && capacity > 0)
            buffer[0] = '\0';
        return FT_DEVICE_NOT_FOUND;
    }
    FT_STATUS open(int, FT_HANDLE* handle) override
    {
        if (handle != nullptr)
            *handle = nullptr;
        return FT_DEVICE_NOT_FOUND;
    }
    FT_STATUS resetDevice(FT_HANDLE) override { return FT_INVALID_HANDLE; }
    FT_STATUS setBaudRate(FT_HANDLE, uint32_t) override { return FT_INVALID_HANDLE; }
    FT_STATUS setDataCharacteristics(FT_HANDLE, uint8_t, uint8_t, uint8_t) override { return FT_INVALID_HANDLE; }
    FT_STATUS setFlowControl(FT_HANDLE, uint16_t, uint8_t, uint8_t) override { return FT_INVALID_HANDLE; }
    FT_STATUS setLatencyTimer(FT_HANDLE, uint8_t) override { return FT_INVALID_HANDLE; }
    FT_STATUS purge(FT_HANDLE, uint32_t) override { return FT_INVALID_HANDLE; }
    FT_STATUS setTimeouts(FT_HANDLE, uint32_t, uint32_t) override { return FT_INVALID_HANDLE; }
    FT_STATUS setEventNotification(FT_HANDLE, uint32_t, Event*) override { return FT_INVALID_HANDLE; }
    FT_STATUS getQueueStatus(FT_HANDLE, uint32_t* count) override
    {
        if (count != nullptr)
            *count = 0;
        return FT_INVALID_HANDLE;
    }
    FT_STATUS read(FT_HANDLE, void*, uint32_t, uint32_t* got) override
    {
        if (got != nullptr)
            *got = 0;
        return FT_INVALID_HANDLE;
    }
    FT_STATUS write(FT_HANDLE, const void*, uint32_t, uint32_t* written) override
    {
        if (written != nullptr)
            *written = 0;
        return FT_INVALID_HANDLE;
    }
    FT_STATUS getModemStatus(FT_HANDLE, uint32_t*) override { return FT_INVALID_HANDLE; }
    FT_STATUS close(FT_HANDLE) override { return FT_INVALID_HANDLE; }
};

// `mutex` guards `all` and `problem`. `current` is written under it but read without it, and is
// either null or points at a driver owned by `all`.
struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<Driver>> all;  // kept alive until releaseDrivers
    std::atomic<Driver*> current{nullptr};
    std::string problem;
};

// Made on first use and destroyed only by releaseDrivers: the static
// destructors of a process run in no order that puts it after the library's
// instance, whose destructor still closes the port through it. Neither the
// pointer nor the lock is ever destroyed.
std::atomic<Registry*> theRegistry{nullptr};

// Guards theRegistry itself. It cannot be Registry::mutex, because that one is destroyed together
// with the registry in releaseDrivers.
std::mutex& registryCreation()
{
    static Lasting<std::mutex> lock;
    return lock.get();
}

Registry& registry()
{
    // The acquire pairs with the release store below, so a thread that sees the pointer also sees
    // a fully built Registry.
    if (Registry* r = theRegistry.load(std::memory_order_acquire))
        return *r;
    std::lock_guard<std::mutex> lock(registryCreation());
    // Read again under the lock: another thread may have made the registry since the first look.
    Registry* r = theRegistry.load(std::memory_order_acquire);
    if (r == nullptr) {
        r = new Registry;
        theRegistry.store(r, std::memory_order_release);
    }
    return *r;
}

}  // namespace

FT_STATUS Driver::listSerial(int, char* buffer, size_t capacity)
{
    if (buffer != nullptr && capacity > 0)
        buffer[0] = '\0';
    return FT_DEVICE_NOT_FOUND;
}

FT_STATUS Driver::listLocation(int, uint32_t* location)
{
    if (location != nullptr)
        *location = 0;
    return FT_DEVICE_NOT_FOUND;
}

int Driver::findDevice(const OpenTarget& target)
{
    uint32_t count = 0;
    if (listDeviceCount(&count) != FT_OK)
        return -1;
    // The listing is untrusted too: a driver that claims millions of devices
    // is asked about the first few hundred only.
    const int devices = static_cast<int>(std::min<uint32_t>(count, 256));
    if (target.by == OpenTarget::By::Index)
        return target.index >= 0 && target.index < devices ? target.index : -1;
    for (int index = 0; index < devices; ++index) {
        char text[kDescriptionSize * 4] = {};
        uint32_t location = 0;
        switch (target.by) {
        case OpenTarget::By::Serial:
            if (listSerial(index, text, sizeof text) == FT_OK && target.text == text)
                return index;
            break;
        case OpenTarget::By::Description:
            if (listDescription(index, text, sizeof text) == FT_OK && target.text == text)
                return index;
            break;
        case OpenTarget::By::Location:
            if (listLocation(index, &location) == FT_OK && location == target.location)
                return index;
            break;
        case OpenTarget::By::Index:
            break;
        }
    }
    return -1;
}

FT_STATUS Driver::openBy(const OpenTarget& target, FT_HANDLE* handle)
{
    const int index = findDevice(target);
    if (index < 0) {
        if (handle != nullptr)
            *handle = nullptr;
        return FT_DEVICE_NOT_FOUND;
    }
    return open(index, handle);
}

std::unique_ptr<Driver> makeNoDeviceDriver()
{
    return std::make_unique<NoDeviceDriver>();
}

std::unique_ptr<Driver> selectDriver(const std::string& value, std::string* why)
{
    std::string problem;
    std::unique_ptr<Driver> chosen;
    // Gives the text after the colon at position `prefix`: for "d2xx:foo.so" and 4 it is "foo.so".
    // "d2xx" and "d2xx:" both give an empty text.
    auto rest = [&value](size_t prefix) { return value.size() > prefix ? value.substr(prefix + 1) : std::string(); };
    if (value.empty()) {
#if defined(_WIN32)
        chosen = makeD2xxDriver("", &problem);
#else
        chosen = makeKernelFtdiDriver(&problem);
#endif
    } else if (value == "d2xx" || value.rfind("d2xx:", 0) == 0) {
        // rfind with position 0 can match only at the start, so it serves as a prefix test. An
        // empty rest makes makeD2xxDriver search for its default library.
        chosen = makeD2xxDriver(rest(4), &problem);
    } else if (value.rfind("tty:", 0) == 0) {
        if (value.size() <= 4)
            problem = "driver 'tty:' needs a path";
        else
            chosen = makeTtyDriver(rest(3), &problem);
    } else if (value == "sim" || value.rfind("sim:", 0) == 0) {
        chosen = makeSimDriver(rest(3), &problem);
    } else {
        problem = "unknown driver '" + value + "' (use d2xx[:LIBRARY], tty:PATH or sim[:OPTIONS])";
    }
    // The result is never null, and a factory that failed without a reason still leaves a text to
    // report.
    if (!chosen) {
        if (problem.empty())
            problem = "driver '" + value + "' is not available";
        chosen = makeNoDeviceDriver();
    }
    // Written on success too, so an older text in the caller's string does not survive.
    if (why != nullptr)
        *why = problem;
    return chosen;
}

Driver& driver()
{
    Registry& r = registry();
    if (Driver* d = r.current.load(std::memory_order_acquire))
        return *d;
    std::lock_guard<std::mutex> lock(r.mutex);
    // Tested again under the lock, so that threads arriving together on first use choose only one
    // driver.
    if (Driver* d = r.current.load(std::memory_order_acquire))
        return *d;
    const char* value = std::getenv("TESSAVO_DRIVER");
    std::string problem;
    r.all.push_back(selectDriver(value != nullptr ? value : "", &problem));
    r.problem = problem;
    // Published last, when the driver is already in the list. The pointer stays valid when the
    // vector grows, because only the unique_ptrs move.
    r.current.store(r.all.back().get(), std::memory_order_release);
    return *r.all.back();
}

void setDriver(std::unique_ptr<Driver> replacement)
{
    if (!replacement)
        replacement = makeNoDeviceDriver();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.all.push_back(std::move(replacement));
    // The old text spoke of the driver now replaced. Called before the first driver(), this also
    // keeps TESSAVO_DRIVER from being read, since `current` is then set.
    r.problem.clear();
    r.current.store(r.all.back().get(), std::memory_order_release);
}

void releaseDrivers()
{
    // Declared outside the block so that the drivers are destroyed after the creation lock is
    // released. On a second call the exchange yields null and there is no driver to destroy.
    std::unique_ptr<Registry> r;
    {
        std::lock_guard<std::mutex> lock(registryCreation());
        r.reset(theRegistry.exchange(nullptr, std::memory_order_acq_rel));
    }
    // The drivers end their threads as they go (the emulator's line worker,
    // the D2XX event bridge); the receive events they signalled go after them.
    r.reset();
    releaseReceiveEvents();
}

// Does not choose a driver itself, so before the first driver() the text is empty. The swap hands
// it out and clears it in one step under the lock.
std::string takeDriverProblem()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string problem;
    problem.swap(r.problem);
    return problem;
}

}  // namespace tessavo
