#include "session/ports.h"

#include "session/url.h"
#if defined(__linux__)
#include "usb/tty_driver.h"
#endif

#include <algorithm>
#include <cstring>

namespace tessavo::session {
namespace {

void copyField(char* field, size_t capacity, const std::string& text)
{
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// At most so many D2XX devices are listed: the count is the library's word.
constexpr uint32_t kMostD2xxDevices = 256;

}  // namespace

tsv_port_info makePort(const std::string& url)
{
    tsv_port_info port;
    std::memset(&port, 0, sizeof port);
    port.size = sizeof port;
    copyField(port.url, sizeof port.url, url);
    return port;
}

std::string ttyUrl(const std::string& path)
{
    return "tty:" + path;
}

bool listDriverPorts(std::vector<tsv_port_info>& out)
{
    bool complete = true;
    // FTDI's D2XX library, where it is installed.
    std::string why;
    if (auto d2xx = makeD2xxDriver(d2xxLibraryPath(), &why)) {
        uint32_t devices = 0;
        if (d2xx->listDeviceCount(&devices) != FT_OK)
            complete = false;
        else
            for (int i = 0; i < static_cast<int>(std::min(devices, kMostD2xxDevices)); ++i) {
                char serial[kDescriptionSize * 4] = {};
                char description[kDescriptionSize * 4] = {};
                uint32_t location = 0;
                const bool hasSerial = d2xx->listSerial(i, serial, sizeof serial) == FT_OK && serial[0] != '\0';
                d2xx->listDescription(i, description, sizeof description);
                const bool hasLocation = d2xx->listLocation(i, &location) == FT_OK;
                tsv_port_info port =
                    makePort(hasSerial ? "d2xx:serial=" + std::string(serial) : "d2xx:index=" + std::to_string(i));
                copyField(port.serial, sizeof port.serial, serial);
                copyField(port.description, sizeof port.description, description);
                port.location = location;
                port.has_location = hasLocation ? 1 : 0;
                out.push_back(port);
            }
    }
#if defined(__linux__)
    // The kernel's FTDI serial ports.
    for (const SerialPortInfo& info : listKernelFtdiPorts()) {
        tsv_port_info port = makePort(ttyUrl(info.path));
        copyField(port.tty_path, sizeof port.tty_path, info.path);
        copyField(port.description, sizeof port.description, info.description);
        out.push_back(port);
    }
#endif
    return complete;
}

PortSource defaultPortSource()
{
    return PortSource{listDriverPorts, [](std::string* why) { return openPortEvents(why); }};
}

std::vector<tsv_port_info> portList(std::vector<tsv_port_info> listed, const std::vector<HeldPort>& held)
{
    for (tsv_port_info& port : listed)
        port.held = std::any_of(held.begin(), held.end(), [&port](const HeldPort& h) { return h.match == port.url; })
                        ? 1
                        : 0;
    // The ports sessions hold that no driver listed (emulated instruments,
    // other tty paths, auto).
    for (const HeldPort& h : held) {
        if (std::any_of(listed.begin(), listed.end(), [&h](const tsv_port_info& p) { return h.match == p.url; }))
            continue;
        tsv_port_info port = makePort(h.shown);
        port.held = 1;
        copyField(port.tty_path, sizeof port.tty_path, h.ttyPath);
        listed.push_back(port);
    }
    return listed;
}

}  // namespace tessavo::session
