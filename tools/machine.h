// What stands between the library and an instrument on this machine: read
// for `tessavo doctor` (one finding per check, with its fix) and for the
// explanation when no instrument is found. The platform's part lives in
// machine_linux.cpp (the kernel's FTDI ports, found through sysfs, /dev and
// /proc under a root that tests replace) and machine_win32.cpp (FTDI's
// D2XX library); d2xx_check.cpp examines a D2XX library on either.
#pragma once

#include "tools/command.h"
#include "usb/driver.h"

#include <memory>
#include <string>
#include <vector>

namespace tessavo::tool {

enum class Verdict { Ok, Warning, Problem };

struct Finding {
    Verdict verdict = Verdict::Ok;
    std::string text;
    std::string fix;  // empty when there is nothing to do
};

struct Findings {
    std::vector<Finding> lines;
    bool usable = false;         // a device the library can use
    std::string usableDevice;    // its name
    void add(Verdict verdict, std::string text, std::string fix = {})
    {
        lines.push_back({verdict, std::move(text), std::move(fix)});
    }
    void append(const Findings& other)
    {
        lines.insert(lines.end(), other.lines.begin(), other.lines.end());
        if (other.usable && !usable) {
            usable = true;
            usableDevice = other.usableDevice;
        }
    }
};

// The platform's default way to an instrument.
Findings examineDefault(const Globals& globals);
// Why the default way found no instrument, as one phrase.
std::string explainDefault(const Globals& globals);
// A serial port named by tty:PATH.
Findings examinePort(const std::string& path, const Globals& globals);
std::string explainPort(const std::string& path, const Globals& globals);
// The driver the library uses when TESSAVO_DRIVER is empty: the system's,
// or the made-up machine's when --machine-root is given.
std::unique_ptr<Driver> defaultDriver(const Globals& globals, std::string* why);

// A D2XX library: the default one (empty) or the file named. `shownAs` is
// how messages name it.
Findings examineD2xx(const std::string& library);
std::string explainD2xx(const std::string& library);
std::string d2xxName(const std::string& library);

}  // namespace tessavo::tool
