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

// Where a driver that follows its device looks for it (tests give trees of
// their own).
struct DeviceRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};

// A driver that presents the one device the URL names as device 0 (or no
// device when it is not there). Null with `why` set when the driver cannot
// serve at all.
//
// With `follow` the driver finds the device again under whatever name it
// comes back, at every listing and open: a D2XX device by the serial the
// listing gives for it now (a device the URL names by description, location
// or index is followed by that serial from here on), a tty by the USB
// serial and interface of the chip behind it (sysfs under `follow->sys`,
// device nodes under `follow->dev`). `followed` (may be null) gets what is
// followed ("serial FT12AB"), empty when the URL's own name is kept: a
// device without a serial, a tty without a USB chip, an emulated
// instrument, auto.
std::unique_ptr<Driver> driverForUrl(const PortUrl& url, std::string* why, const DeviceRoots* follow = nullptr,
                                     std::string* followed = nullptr);

// `inner`'s device that `target` names, presented as device 0 and found
// afresh at every listing and open. With `follow` a target other than a
// serial becomes the serial the listing gives for its device now (kept when
// the device has none); `followed` as for driverForUrl.
std::unique_ptr<Driver> bindDriver(std::unique_ptr<Driver> inner, OpenTarget target, bool follow = false,
                                   std::string* followed = nullptr);

// The D2XX library TESSAVO_DRIVER names (d2xx:LIBRARY), else "" (the default one).
std::string d2xxLibraryPath();

}  // namespace tessavo::session
