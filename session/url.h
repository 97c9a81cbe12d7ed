// Port URLs: what a session opens, parsed in this one place.
//
//   auto                       the first device, as initUsbSerial picks it
//   d2xx:serial=S | desc=D | loc=0xL | index=N
//                              a device of FTDI's D2XX library
//   tty:PATH                   a serial port
//   sim:[id=NAME,]OPTIONS      an emulated instrument of its own
#pragma once

#include "usb/driver.h"

#include <memory>
#include <string>

namespace tessavo::session {

struct PortUrl {
    enum class Kind { Auto, D2xx, Tty, Sim };
    Kind kind = Kind::Auto;
    OpenTarget target;       // D2xx
    std::string path;        // Tty
    std::string simOptions;  // Sim: the emulator's options without `id`
    std::string simId;       // Sim: empty when the URL names none
    // What two sessions holding the same port share; empty for a port that
    // no other URL can name (an emulated instrument without an id).
    std::string key;
    std::string text;  // the URL as given
};

// False with `why` set when `url` names no port.
bool parsePortUrl(const std::string& url, PortUrl& out, std::string* why);

// A driver that presents the one device the URL names as device 0 (or no
// device when it is not there). Null with `why` set when the driver cannot
// serve at all.
std::unique_ptr<Driver> driverForUrl(const PortUrl& url, std::string* why);

// The D2XX library TESSAVO_DRIVER names (d2xx:LIBRARY), else "" (the default one).
std::string d2xxLibraryPath();

}  // namespace tessavo::session
