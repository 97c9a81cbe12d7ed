// The emulated instrument behind the driver seam: one attached device, the
// D2XX operations mapped onto the line and its FTDI chip (sim/line.h).
//
// Handles are session tokens, not pointers: a handle of a closed session, or
// null, answers FT_INVALID_HANDLE; once the link is lost every operation on
// the session answers FT_IO_ERROR until it is closed and the device opened
// again.
#pragma once

#include "sim/line.h"
#include "usb/driver.h"

#include <functional>
#include <memory>
#include <string>

namespace tessavo::sim {

class SimDriver final : public Driver {
public:
    explicit SimDriver(std::unique_ptr<Line> line);

    // Builds the driver from an option text; null with `why` set when the
    // options or their files are not usable.
    static std::unique_ptr<SimDriver> create(const std::string& options, std::string* why);

    Line& line() { return *line_; }

    // The notification in whatever form the caller's event takes.
    FT_STATUS setNotifier(FT_HANDLE handle, uint32_t mask, std::function<void()> notify);

    FT_STATUS listDeviceCount(uint32_t* count) override;
    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override;
    FT_STATUS listSerial(int index, char* buffer, size_t capacity) override;
    FT_STATUS listLocation(int index, uint32_t* location) override;
    FT_STATUS open(int index, FT_HANDLE* handle) override;
    FT_STATUS resetDevice(FT_HANDLE handle) override;
    FT_STATUS setBaudRate(FT_HANDLE handle, uint32_t baud) override;
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits, uint8_t parity) override;
    FT_STATUS setFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) override;
    FT_STATUS setLatencyTimer(FT_HANDLE handle, uint8_t ms) override;
    FT_STATUS purge(FT_HANDLE handle, uint32_t mask) override;
    FT_STATUS setTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) override;
    FT_STATUS setEventNotification(FT_HANDLE handle, uint32_t mask, Event* event) override;
    FT_STATUS getQueueStatus(FT_HANDLE handle, uint32_t* count) override;
    FT_STATUS read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) override;
    FT_STATUS write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written) override;
    FT_STATUS getModemStatus(FT_HANDLE handle, uint32_t* status) override;
    FT_STATUS close(FT_HANDLE handle) override;

private:
    FT_STATUS check(FT_HANDLE handle) const;
    std::unique_ptr<Line> line_;
};

// The adapter's serial and USB location the emulated device reports.
constexpr const char* kDeviceSerial = "SIM00001";
constexpr uint32_t kDeviceLocation = 0x1101;

// The description the emulated device reports.
constexpr const char* kDeviceDescription = "KAVLO USB (emulated)";

}  // namespace tessavo::sim
