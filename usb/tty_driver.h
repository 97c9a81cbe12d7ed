// The serial-port driver: the seam's operations over a POSIX serial port, the
// tty of a USB-serial adapter or a pseudo-terminal.
#pragma once

#include "usb/driver.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessavo {

struct SerialPortInfo {
    std::string path;          // the device node
    std::string description;   // what the listing reports for it
    std::string latencyTimer;  // the kernel's latency-timer file, or empty
};

// The ports the driver offers, asked at every listing and every open, so
// adapters that come and go are seen as they do with D2XX.
using SerialPortLister = std::function<std::vector<SerialPortInfo>()>;

std::unique_ptr<Driver> makeSerialPortDriver(SerialPortLister lister);

// What the kernel tells about the serial port at `path` (Linux: sysfs under
// `sysRoot`): its USB product string as the description (else the path) and
// the latency-timer file where the port's driver offers one.
SerialPortInfo describeSerialPort(const std::string& path, const std::string& sysRoot = "/sys");

// The ttyUSB ports bound to ftdi_sio, in the order of their numbers; device
// nodes under `devRoot`.
std::vector<SerialPortInfo> listKernelFtdiPorts(const std::string& sysRoot = "/sys",
                                                const std::string& devRoot = "/dev");

// The USB serial of the chip behind the serial port at `path` (Linux: the
// `serial` attribute of the USB device above the tty's port device in sysfs
// under `sysRoot`); empty when the port has none (a pseudo-terminal, an
// adapter without a serial, no sysfs). `interface` (may be null) gets the
// chip's interface the port belongs to ("1.0"; a chip with two ports has
// "1.0" and "1.1"), empty when sysfs does not tell.
std::string usbSerialOfPort(const std::string& path, const std::string& sysRoot = "/sys",
                            std::string* interface = nullptr);

// The serial ports whose chip has the USB serial `serial` (and, unless
// `interface` is empty, that interface), by their names (ttyACM0 before
// ttyUSB0, ttyUSB2 before ttyUSB10); device nodes under `devRoot`. Asked
// afresh at every call: an adapter that comes back under another name is
// found there.
std::vector<SerialPortInfo> findPortsBySerial(const std::string& serial, const std::string& interface,
                                              const std::string& sysRoot = "/sys",
                                              const std::string& devRoot = "/dev");

// The first line of a small text file such as a sysfs attribute, trailing
// white space removed; empty when the file cannot be read.
std::string firstLine(const std::filesystem::path& file);

}  // namespace tessavo
