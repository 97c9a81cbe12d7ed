// The emulated instruments behind the D2XX function names, so that the
// library loads them exactly as it loads FTDI's driver (TESSAVO_DRIVER=
// d2xx:PATH, or FTD2XX.dll beside the library on Windows). TESSAVO_SIM holds
// the options (sim/README.md), one device per part between ';'; they are
// read when a device is listed or opened, and a changed text builds fresh
// instruments while no handle is open. One function of our own besides the
// FT_ names plugs a device in or pulls it out: tessavo_sim_plug.
#include "sim/sim_driver.h"
#include "usb/d2xx_abi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define TESSAVO_FT_API extern "C" __declspec(dllexport)
#define TESSAVO_SIM_API extern "C" __declspec(dllexport)
#else
#define TESSAVO_FT_API extern "C" __attribute__((visibility("default")))
#define TESSAVO_SIM_API extern "C" __attribute__((visibility("default")))
#endif

using namespace tessavo::d2xx;
using tessavo::sim::SimDriver;

namespace {

struct Emulator {
    std::mutex mutex;
    std::vector<std::unique_ptr<SimDriver>> all;  // replaced ones stay alive for late callers
    SimDriver* current = nullptr;
    std::string text;
    bool built = false;
};

// Never destroyed: the library's threads may call in while the process ends.
Emulator& emulator()
{
    static Emulator* e = new Emulator;
    return *e;
}

// The driver for the current TESSAVO_SIM; null when the options are unusable.
SimDriver* driverForListing()
{
    Emulator& e = emulator();
    std::lock_guard<std::mutex> lock(e.mutex);
    const char* value = std::getenv("TESSAVO_SIM");
    const std::string text = value != nullptr ? value : "";
    if (!e.built || (text != e.text && (e.current == nullptr || !e.current->anyOpen()))) {
        std::string why;
        auto fresh = SimDriver::create(text, &why);
        if (!fresh)
            std::fprintf(stderr, "libftd2xx-sim: TESSAVO_SIM: %s\n", why.c_str());
        e.current = fresh.get();
        if (fresh)
            e.all.push_back(std::move(fresh));
        e.text = text;
        e.built = true;
    }
    return e.current;
}

// The driver that serves handles. Session numbers are unique in the process,
// so a handle of a replaced driver is simply invalid here.
SimDriver* driverFor(Handle)
{
    // The environment is not read here, so a call on a handle cannot replace the driver. The
    // result is null until a listing or an open has built one.
    Emulator& e = emulator();
    std::lock_guard<std::mutex> lock(e.mutex);
    return e.current;
}

// The answer of the handle functions when there is no driver to pass the handle to.
Status invalid()
{
    return FT_INVALID_HANDLE;
}

}  // namespace

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_ListDevices(void* arg1, void* arg2, Dword flags)
{
    SimDriver* d = driverForListing();
    if ((flags & FT_LIST_NUMBER_ONLY) != 0) {
        if (arg1 == nullptr)
            return FT_INVALID_PARAMETER;
        uint32_t count = 0;
        if (d != nullptr)
            d->listDeviceCount(&count);
        *static_cast<Dword*>(arg1) = count;
        return FT_OK;
    }
    if ((flags & FT_LIST_BY_INDEX) != 0 && (flags & FT_OPEN_BY_DESCRIPTION) != 0) {
        if (arg2 == nullptr)
            return FT_INVALID_PARAMETER;
        if (d == nullptr)
            return FT_DEVICE_NOT_FOUND;
        const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg1));
        return d->listDescription(index, static_cast<char*>(arg2), kDescriptionSize);
    }
    if ((flags & FT_LIST_BY_INDEX) != 0 && (flags & FT_OPEN_BY_SERIAL_NUMBER) != 0) {
        if (arg2 == nullptr)
            return FT_INVALID_PARAMETER;
        if (d == nullptr)
            return FT_DEVICE_NOT_FOUND;
        const int index = static_cast<int>(reinterpret_cast<intptr_t>(arg1));
        return d->listSerial(index, static_cast<char*>(arg2), 16);
    }
    if ((flags & FT_LIST_BY_INDEX) != 0 && (flags & FT_OPEN_BY_LOCATION) != 0) {
        if (arg2 == nullptr)
            return FT_INVALID_PARAMETER;
        if (d == nullptr)
            return FT_DEVICE_NOT_FOUND;
        uint32_t location = 0;
        const FT_STATUS s = d->listLocation(static_cast<int>(reinterpret_cast<intptr_t>(arg1)), &location);
        *static_cast<Dword*>(arg2) = location;
        return s;
    }
    return FT_INVALID_PARAMETER;
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_OpenEx(void* arg, Dword flags, Handle* handle)
{
    SimDriver* d = driverForListing();
    if (handle != nullptr)
        *handle = nullptr;
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    if (d == nullptr)
        return FT_DEVICE_NOT_FOUND;
    tessavo::OpenTarget target;
    if (flags == FT_OPEN_BY_LOCATION) {
        target.by = tessavo::OpenTarget::By::Location;
        target.location = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    } else if ((flags == FT_OPEN_BY_SERIAL_NUMBER || flags == FT_OPEN_BY_DESCRIPTION) && arg != nullptr) {
        target.by = flags == FT_OPEN_BY_SERIAL_NUMBER ? tessavo::OpenTarget::By::Serial
                                                      : tessavo::OpenTarget::By::Description;
        // At most a description's length is read of the caller's text.
        const char* text = static_cast<const char*>(arg);
        target.text.assign(text, strnlen(text, kDescriptionSize));
    } else {
        return FT_INVALID_PARAMETER;
    }
    return d->openBy(target, handle);
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_Open(int index, Handle* handle)
{
    SimDriver* d = driverForListing();
    if (d == nullptr) {
        if (handle != nullptr)
            *handle = nullptr;
        return FT_DEVICE_NOT_FOUND;
    }
    return d->open(index, handle);
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_Close(Handle handle)
{
    SimDriver* d = driverFor(handle);
    if (d == nullptr)
        return invalid();
    return d->close(handle);
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_ResetDevice(Handle handle)
{
    // The same pattern serves the setters below: look up the current driver, forward the call with
    // its handle, and let the driver judge whether the handle is valid.
    SimDriver* d = driverFor(handle);
    return d != nullptr ? d->resetDevice(handle) : invalid();
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_SetBaudRate(Handle handle, Ulong baud)
{
    SimDriver* d = driverFor(handle);
    return d != nullptr ? d->setBaudRate(handle, static_cast<uint32_t>(baud)) : invalid();
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_SetDataCharacteristics(Handle handle, unsigned char wordLength,
                                                                  unsigned char stopBits, unsigned char parity)
{
    SimDriver* d = driverFor(handle);
    return d != nullptr ? d->setDataCharacteristics(handle, wordLength, stopBits, parity) : invalid();
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_SetFlowControl(Handle handle, unsigned short flow, unsigned char xon,
                                                          unsigned char xoff)
{
    SimDriver* d = driverFor(handle);
    return d != nullptr ? d->setFlowControl(handle, flow, xon, xoff) : invalid();
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_SetLatencyTimer(Handle handle, unsigned char ms)
{
    SimDriver* d = driverFor(handle);
    return d != nullptr ? d->setLatencyTimer(handle, ms) : invalid();
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_Purge(Handle handle, Ulong mask)
{
    SimDriver* d = driverFor(handle);
    return d != nullptr ? d->purge(handle, static_cast<uint32_t>(mask)) : invalid();
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_SetTimeouts(Handle handle, Ulong readMs, Ulong writeMs)
{
    SimDriver* d = driverFor(handle);
    return d != nullptr ? d->setTimeouts(handle, static_cast<uint32_t>(readMs), static_cast<uint32_t>(writeMs))
                        : invalid();
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_SetEventNotification(Handle handle, Dword mask, void* param)
{
    SimDriver* d = driverFor(handle);
    if (d == nullptr)
        return invalid();
    // Stays empty when `param` is null, and the driver then receives an empty function, which must
    // not be called without a test.
    std::function<void()> notify;
#if defined(_WIN32)
    // On Windows `param` is an event handle. It is captured by value, so the event must stay open
    // as long as the driver may notify.
    if (param != nullptr)
        notify = [param] { SetEvent(static_cast<HANDLE>(param)); };
#else
    // Elsewhere `param` points to the D2XX structure of a mutex, a condition and a flag. Only the
    // pointer is captured, so the caller's structure must outlive the notifier.
    if (param != nullptr) {
        auto* e = static_cast<EventHandle*>(param);
        notify = [e] {
            pthread_mutex_lock(&e->eMutex);
            // Set under the mutex before the signal: a condition variable does not remember
            // signals, so a thread that starts waiting later can learn of this one only from the
            // flag.
            e->iVar = 1;
            pthread_cond_signal(&e->eCondVar);
            pthread_mutex_unlock(&e->eMutex);
        };
    }
#endif
    return d->setNotifier(handle, mask, std::move(notify));
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_GetQueueStatus(Handle handle, Dword* count)
{
    SimDriver* d = driverFor(handle);
    // Starts at 0 so that the caller's count is defined even without a driver. The caller may pass
    // null for `count`.
    uint32_t n = 0;
    const FT_STATUS s = d != nullptr ? d->getQueueStatus(handle, &n) : FT_INVALID_HANDLE;
    if (count != nullptr)
        *count = n;
    return s;
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_Read(Handle handle, void* buffer, Dword count, Dword* got)
{
    SimDriver* d = driverFor(handle);
    // A local count lets the driver always have a place to write, while `got` may be null; without
    // a driver the caller reads 0 bytes.
    uint32_t n = 0;
    const FT_STATUS s = d != nullptr ? d->read(handle, buffer, count, &n) : FT_INVALID_HANDLE;
    if (got != nullptr)
        *got = n;
    return s;
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_Write(Handle handle, void* buffer, Dword count, Dword* written)
{
    SimDriver* d = driverFor(handle);
    // As in FT_Read, the count is handed over whatever the status, so a caller has to check both.
    uint32_t n = 0;
    const FT_STATUS s = d != nullptr ? d->write(handle, buffer, count, &n) : FT_INVALID_HANDLE;
    if (written != nullptr)
        *written = n;
    return s;
}

TESSAVO_FT_API Status TESSAVO_D2XX_CALL FT_GetModemStatus(Handle handle, Ulong* status)
{
    SimDriver* d = driverFor(handle);
    // Without a driver the status word is 0, which only the returned FT_INVALID_HANDLE tells from
    // a real reading.
    uint32_t value = 0;
    const FT_STATUS s = d != nullptr ? d->getModemStatus(handle, &value) : FT_INVALID_HANDLE;
    if (status != nullptr)
        *status = value;
    return s;
}

// Plugs the device whose adapter serial is `usbSerial` in (`plugged` non-zero)
// or pulls it out (zero), among the devices TESSAVO_SIM describes now. An
// open handle of a device pulled out answers FT_IO_ERROR from then on; a
// device plugged in again is listed last, on the next USB location, with
// the same serial. 1 when such a device exists, 0 otherwise.
TESSAVO_SIM_API int tessavo_sim_plug(const char* usbSerial, int plugged)
{
    if (usbSerial == nullptr)
        return 0;
    SimDriver* d = driverForListing();
    if (d == nullptr)
        return 0;
    tessavo::sim::Line* line = d->lineBySerial(std::string(usbSerial, strnlen(usbSerial, kDescriptionSize)));
    if (line == nullptr)
        return 0;
    if (plugged != 0)
        line->plug();
    else
        line->unplug();
    return 1;
}
