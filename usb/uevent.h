// The kernel's device event messages (uevents), as its netlink socket
// delivers them: "ACTION@DEVPATH", then KEY=VALUE fields, each ended by a
// zero byte. What the port events of Linux read; the parsing is plain code,
// so it is built and tested everywhere.
#pragma once

#include <cstddef>
#include <string>

namespace tessavo {

struct Uevent {
    std::string action;     // "add", "remove", "bind", "unbind", "change", ...
    std::string devpath;    // "/devices/.../ttyUSB0/tty/ttyUSB0"
    std::string subsystem;  // "tty", "usb", "usb-serial", ...
    std::string devname;    // the device node under /dev ("ttyUSB0"), where it has one
    std::string driver;     // the bound driver ("ftdi_sio"), where the event names one
};

// Reads one message of `size` bytes. False when it does not start as a
// kernel uevent does (udev's messages, a truncated header, no ACTION).
bool parseUevent(const char* data, size_t size, Uevent& out);

// Whether the event may change the port list: a ttyUSB port's tty, a USB
// device or interface coming or going, a usb-serial port of ftdi_sio.
bool ueventConcernsPorts(const Uevent& event);

// The serial port a "remove" event takes away ("/dev/ttyUSB0"), else "".
std::string ueventRemovedTty(const Uevent& event);

}  // namespace tessavo
