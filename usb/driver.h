// The driver seam: the D2XX operations the library uses, with D2XX status
// values. Every way of reaching an instrument (FTDI's D2XX library, a serial
// port, the built-in emulator, the scripted fake of the tests) implements it.
//
// A handle is whatever the driver handed out from `open`. Every operation must
// accept a handle that was closed already, or null, and answer it with a
// status other than FT_OK and FT_IO_ERROR (FT_INVALID_HANDLE): the library
// polls such handles after a link drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_OTHER_ERROR = 18,
};

// Flags and masks the library passes.
constexpr uint32_t FT_LIST_NUMBER_ONLY = 0x80000000u;
constexpr uint32_t FT_LIST_BY_INDEX = 0x40000000u;
constexpr uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1u;
constexpr uint32_t FT_OPEN_BY_DESCRIPTION = 2u;
constexpr uint32_t FT_OPEN_BY_LOCATION = 4u;
constexpr uint32_t FT_PURGE_RX = 1u;
constexpr uint32_t FT_PURGE_TX = 2u;
constexpr uint32_t FT_EVENT_RXCHAR = 1u;
constexpr uint8_t FT_BITS_8 = 8;
constexpr uint8_t FT_STOP_BITS_1 = 0;
constexpr uint8_t FT_PARITY_NONE = 0;
constexpr uint16_t FT_FLOW_NONE = 0;

// The longest description a device reports (D2XX: 64 bytes with the zero).
constexpr size_t kDescriptionSize = 64;

namespace tessavo {

class Event;

// What a device is opened by: its index in the listing (FT_Open), or its
// serial, its description or its USB location (FT_OpenEx).
struct OpenTarget {
    enum class By { Index, Serial, Description, Location };
    By by = By::Index;
    int index = 0;
    std::string text;       // Serial, Description
    uint32_t location = 0;  // Location
};

class Driver {
public:
    virtual ~Driver() = default;

    // The serial of device `index` (FT_ListDevices, by index, by serial
    // number); a driver that has none answers FT_DEVICE_NOT_FOUND with an
    // empty text.
    virtual FT_STATUS listSerial(int index, char* buffer, size_t capacity);
    // The USB location of device `index` (FT_ListDevices, by index, by
    // location); FT_DEVICE_NOT_FOUND for a driver that has none.
    virtual FT_STATUS listLocation(int index, uint32_t* location);
    // Opens the device `target` names (FT_OpenEx). The default finds it in
    // the listing and opens it by its index.
    virtual FT_STATUS openBy(const OpenTarget& target, FT_HANDLE* handle);
    // The index of the device `target` names in the listing, -1 if none.
    int findDevice(const OpenTarget& target);

    // Number of attached devices (FT_ListDevices, number only).
    virtual FT_STATUS listDeviceCount(uint32_t* count) = 0;
    // Description of device `index` as a zero-terminated text of at most
    // `capacity` bytes, zero included (FT_ListDevices, by index, by description).
    virtual FT_STATUS listDescription(int index, char* buffer, size_t capacity) = 0;
    // Opens device `index` (FT_Open).
    virtual FT_STATUS open(int index, FT_HANDLE* handle) = 0;
    // FT_ResetDevice.
    virtual FT_STATUS resetDevice(FT_HANDLE handle) = 0;
    // FT_SetBaudRate.
    virtual FT_STATUS setBaudRate(FT_HANDLE handle, uint32_t baud) = 0;
    // FT_SetDataCharacteristics: word length, stop bits, parity.
    virtual FT_STATUS setDataCharacteristics(FT_HANDLE handle, uint8_t wordLength, uint8_t stopBits,
                                             uint8_t parity) = 0;
    // FT_SetFlowControl.
    virtual FT_STATUS setFlowControl(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) = 0;
    // FT_SetLatencyTimer, in milliseconds.
    virtual FT_STATUS setLatencyTimer(FT_HANDLE handle, uint8_t ms) = 0;
    // FT_Purge: FT_PURGE_RX | FT_PURGE_TX drops what waits in either direction.
    virtual FT_STATUS purge(FT_HANDLE handle, uint32_t mask) = 0;
    // FT_SetTimeouts: read and write time-outs in milliseconds.
    virtual FT_STATUS setTimeouts(FT_HANDLE handle, uint32_t readMs, uint32_t writeMs) = 0;
    // FT_SetEventNotification: `event` is signalled whenever bytes arrive
    // (mask FT_EVENT_RXCHAR). The event must outlive the registration.
    virtual FT_STATUS setEventNotification(FT_HANDLE handle, uint32_t mask, Event* event) = 0;
    // FT_GetQueueStatus: bytes waiting to be read. FT_IO_ERROR: link lost.
    virtual FT_STATUS getQueueStatus(FT_HANDLE handle, uint32_t* count) = 0;
    // FT_Read: reads up to `count` bytes; `got` receives the number read.
    virtual FT_STATUS read(FT_HANDLE handle, void* buffer, uint32_t count, uint32_t* got) = 0;
    // FT_Write: `written` receives the number written.
    virtual FT_STATUS write(FT_HANDLE handle, const void* buffer, uint32_t count, uint32_t* written) = 0;
    // FT_GetModemStatus: FT_OK while the driver still answers.
    virtual FT_STATUS getModemStatus(FT_HANDLE handle, uint32_t* status) = 0;
    // FT_Close.
    virtual FT_STATUS close(FT_HANDLE handle) = 0;
};

// The driver the library uses. Chosen once, on first use, from
// TESSAVO_DRIVER (see selectDriver); never null.
Driver& driver();

// Replaces the driver for the rest of the process (tests, the tool's
// --driver option). Drivers replaced earlier stay alive until releaseDrivers,
// so a thread that still holds one never sees it destroyed.
void setDriver(std::unique_ptr<Driver> replacement);

// Destroys every driver and what the receive threads handed them, at the
// library's unload (or a process's exit), once no thread of the library runs
// and every handle is closed: the threads a driver started end with it, and
// nothing the library kept for the process is left behind in a host that
// unloads it. A later driver() chooses afresh.
void releaseDrivers();

// Builds the driver a TESSAVO_DRIVER value names. A value that names nothing
// usable gives a driver without devices; `why` then says what failed.
std::unique_ptr<Driver> selectDriver(const std::string& value, std::string* why);

// A driver that has no device: every listing reports none.
std::unique_ptr<Driver> makeNoDeviceDriver();

// Why the driver chosen from TESSAVO_DRIVER offers no device, once: the text
// is handed out by the first call after the choice and is empty afterwards.
std::string takeDriverProblem();

// The drivers (each file of its own). A null result means the driver cannot
// serve; `why` then says why.
std::unique_ptr<Driver> makeD2xxDriver(const std::string& library, std::string* why);
std::unique_ptr<Driver> makeTtyDriver(const std::string& path, std::string* why);
// The first FTDI serial device the kernel offers (Linux: ttyUSB bound to
// ftdi_sio, found through sysfs).
std::unique_ptr<Driver> makeKernelFtdiDriver(std::string* why);
std::unique_ptr<Driver> makeSimDriver(const std::string& options, std::string* why);

}  // namespace tessavo
