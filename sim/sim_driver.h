// The emulated instruments behind the driver seam: one attached device, or
// several (option texts separated by ';'), the D2XX operations mapped onto
// each one's line and its FTDI chip (sim/line.h).
//
// The listing holds the devices present now, in the order they became
// present: a device that was pulled out and came back is listed after the
// others. Handles are session tokens, not pointers: a handle of a closed
// session, or null, answers FT_INVALID_HANDLE; once the link is lost every
// operation on the session answers FT_IO_ERROR until it is closed and the
// device opened again.
#pragma once

#include "sim/line.h"
#include "usb/driver.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessavo::sim {

class SimDriver final : public Driver {
public:
    explicit SimDriver(std::unique_ptr<Line> line);
    explicit SimDriver(std::vector<std::unique_ptr<Line>> lines);

    // Builds the driver from an option text, one device per part between
    // ';' (none: one device of the defaults); the n-th device's adapter
    // serial and location default to SIM0000n and 0x1n01. Null with `why`
    // set when the options or their files are not usable, or two devices
    // have one adapter serial.
    static std::unique_ptr<SimDriver> create(const std::string& options, std::string* why);

    // The first device, and every device in the order of the options.
    Line& line() { return *lines_.front(); }
    size_t deviceCount() const { return lines_.size(); }
    Line& line(size_t i) { return *lines_.at(i); }
    // The device whose adapter has the serial `usbSerial`, present or not;
    // null if none.
    Line* lineBySerial(const std::string& usbSerial);
    // A session is open on one of the devices.
    bool anyOpen() const;

    // The notification in whatever form the caller's event takes.
    FT_STATUS setNotifier(FT_HANDLE handle, uint32_t mask, std::function<void()> notify);

    FT_STATUS listDeviceCount(uint32_t* count) override;
    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override;
    FT_STATUS listSerial(int index, char* buffer, size_t capacity) override;
    FT_STATUS listLocation(int index, uint32_t* location) override;
    FT_STATUS openBy(const OpenTarget& target, FT_HANDLE* handle) override;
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
    // The line of `handle`'s session and its state: FT_OK, FT_IO_ERROR (the
    // link is lost) or FT_INVALID_HANDLE (no line).
    FT_STATUS check(FT_HANDLE handle, Line*& line);
    // The devices present now, in the order they became present.
    std::vector<Line*> listed();
    Line* listedAt(int index);
    FT_STATUS openLine(Line* line, FT_HANDLE* handle);

    std::vector<std::unique_ptr<Line>> lines_;  // never empty
};

// The adapter's serial and USB location the emulated device reports unless
// its options name others (the first device's).
constexpr const char* kDeviceSerial = kDefaultUsbSerial;
constexpr uint32_t kDeviceLocation = kDefaultLocation;

// The description every emulated device reports.
constexpr const char* kDeviceDescription = "KAVLO USB (emulated)";

}  // namespace tessavo::sim
