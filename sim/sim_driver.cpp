#include "sim/sim_driver.h"

#include "core/platform.h"

#include <algorithm>
#include <cstring>

namespace tessavo {
namespace sim {
namespace {

// Handles are session numbers above this base, so that no handle is null
// and none looks like a small integer the caller might pass by mistake.
constexpr uintptr_t kHandleBase = 0x5A100000;

FT_HANDLE toHandle(int session)
{
    return reinterpret_cast<FT_HANDLE>(kHandleBase + static_cast<uintptr_t>(session));
}

int toSession(FT_HANDLE handle)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value <= kHandleBase || value > kHandleBase + 0x7FFFFFFF)
        return 0;
    return static_cast<int>(value - kHandleBase);
}

}  // namespace

SimDriver::SimDriver(std::unique_ptr<Line> line) : line_(std::move(line)) {}

std::unique_ptr<SimDriver> SimDriver::create(const std::string& text, std::string* why)
{
    Options options;
    if (!parseOptions(text, options, why))
        return nullptr;
    auto line = Line::create(options, why);
    if (!line)
        return nullptr;
    return std::make_unique<SimDriver>(std::move(line));
}

FT_STATUS SimDriver::check(FT_HANDLE handle) const
{
    switch (line_->state(toSession(handle))) {
    case Line::State::Open:
        return FT_OK;
    case Line::State::Lost:
        return FT_IO_ERROR;
    case Line::State::Invalid:
        break;
    }
    return FT_INVALID_HANDLE;
}

FT_STATUS SimDriver::listDeviceCount(uint32_t* count)
{
    if (count != nullptr)
        *count = 1;
    return FT_OK;
}

FT_STATUS SimDriver::listDescription(int index, char* buffer, size_t capacity)
{
    if (buffer != nullptr && capacity > 0)
        buffer[0] = '\0';
    if (index != 0)
        return FT_DEVICE_NOT_FOUND;
    if (buffer != nullptr && capacity > 0) {
        const size_t n = std::min(std::strlen(kDeviceDescription), capacity - 1);
        std::memcpy(buffer, kDeviceDescription, n);
        buffer[n] = '\0';
    }
    return FT_OK;
}

FT_STATUS SimDriver::listSerial(int index, char* buffer, size_t capacity)
{
    if (buffer != nullptr && capacity > 0)
        buffer[0] = '\0';
    if (index != 0)
        return FT_DEVICE_NOT_FOUND;
    if (buffer != nullptr && capacity > 0) {
        const size_t n = std::min(std::strlen(kDeviceSerial), capacity - 1);
        std::memcpy(buffer, kDeviceSerial, n);
        buffer[n] = '\0';
    }
    return FT_OK;
}

FT_STATUS SimDriver::listLocation(int index, uint32_t* location)
{
    if (location != nullptr)
        *location = index == 0 ? kDeviceLocation : 0;
    return index == 0 ? FT_OK : FT_DEVICE_NOT_FOUND;
}

FT_STATUS SimDriver::open(int index, FT_HANDLE* handle)
{
    if (handle != nullptr)
        *handle = nullptr;
    if (index != 0)
        return FT_DEVICE_NOT_FOUND;
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    const int session = line_->open();
    if (session == 0)
        return FT_DEVICE_NOT_OPENED;  // open already
    *handle = toHandle(session);
    return FT_OK;
}

FT_STATUS SimDriver::resetDevice(FT_HANDLE handle)
{
    const FT_STATUS s = check(handle);
    if (s == FT_OK)
        line_->purge(true, true);
    return s;
}

FT_STATUS SimDriver::setBaudRate(FT_HANDLE handle, uint32_t baud)
{
    const FT_STATUS s = check(handle);
    if (s != FT_OK)
        return s;
    if (baud < 183 || baud > 3000000)
        return FT_INVALID_BAUD_RATE;
    line_->setHostBaud(baud);
    return FT_OK;
}

FT_STATUS SimDriver::setDataCharacteristics(FT_HANDLE handle, uint8_t, uint8_t, uint8_t)
{
    return check(handle);
}

FT_STATUS SimDriver::setFlowControl(FT_HANDLE handle, uint16_t, uint8_t, uint8_t)
{
    return check(handle);
}

FT_STATUS SimDriver::setLatencyTimer(FT_HANDLE handle, uint8_t ms)
{
    const FT_STATUS s = check(handle);
    if (s != FT_OK)
        return s;
    if (ms < 1)
        return FT_INVALID_PARAMETER;
    line_->setLatency(ms);
    return FT_OK;
}

FT_STATUS SimDriver::purge(FT_HANDLE handle, uint32_t mask)
{
    const FT_STATUS s = check(handle);
    if (s == FT_OK)
        line_->purge((mask & FT_PURGE_RX) != 0, (mask & FT_PURGE_TX) != 0);
    return s;
}

FT_STATUS SimDriver::setTimeouts(FT_HANDLE handle, uint32_t, uint32_t)
{
    return check(handle);
}

FT_STATUS SimDriver::setNotifier(FT_HANDLE handle, uint32_t mask, std::function<void()> notify)
{
    const FT_STATUS s = check(handle);
    if (s != FT_OK)
        return s;
    line_->setNotify((mask & FT_EVENT_RXCHAR) != 0 ? std::move(notify) : std::function<void()>());
    return FT_OK;
}

FT_STATUS SimDriver::setEventNotification(FT_HANDLE handle, uint32_t mask, Event* event)
{
    std::function<void()> notify;
    if (event != nullptr)
        notify = [event] { event->set(); };
    return setNotifier(handle, mask, std::move(notify));
}

FT_STATUS SimDriver::getQueueStatus(FT_HANDLE handle, uint32_t* count)
{
    if (count != nullptr)
        *count = 0;
    const FT_STATUS s = check(handle);
    if (s != FT_OK)
        return s;
    const size_t n = line_->queued();
    if (count != nullptr)
        *count = static_cast<uint32_t>(n);
    return FT_OK;
}

FT_STATUS SimDriver::read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got)
{
    if (got != nullptr)
        *got = 0;
    const FT_STATUS s = check(handle);
    if (s != FT_OK)
        return s;
    if (buffer == nullptr)
        return FT_INVALID_PARAMETER;
    const size_t n = line_->read(static_cast<unsigned char*>(buffer), count);
    if (got != nullptr)
        *got = static_cast<uint32_t>(n);
    return FT_OK;
}

FT_STATUS SimDriver::write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written)
{
    if (written != nullptr)
        *written = 0;
    const FT_STATUS s = check(handle);
    if (s != FT_OK)
        return s;
    if (buffer == nullptr && count > 0)
        return FT_INVALID_PARAMETER;
    line_->write(static_cast<const unsigned char*>(buffer), count);
    if (written != nullptr)
        *written = count;
    return FT_OK;
}

FT_STATUS SimDriver::getModemStatus(FT_HANDLE handle, uint32_t* status)
{
    const FT_STATUS s = check(handle);
    if (status != nullptr)
        *status = s == FT_OK ? 0x30u : 0u;  // CTS and DSR: the instrument is there
    return s;
}

FT_STATUS SimDriver::close(FT_HANDLE handle)
{
    const int session = toSession(handle);
    const Line::State state = line_->state(session);
    if (state == Line::State::Invalid)
        return FT_INVALID_HANDLE;
    line_->setNotify({});
    line_->close(session);
    return FT_OK;
}

}  // namespace sim

std::unique_ptr<Driver> makeSimDriver(const std::string& options, std::string* why)
{
    return sim::SimDriver::create(options, why);
}

}  // namespace tessavo
