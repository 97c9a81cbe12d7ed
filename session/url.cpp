#include "session/url.h"

#if defined(__linux__)
#include "usb/tty_driver.h"
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessavo::session {
namespace {

bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// A whole unsigned number in `text` (decimal, or hexadecimal after 0x).
bool parseNumber(const std::string& text, unsigned long max, unsigned long& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || n > max)
        return false;
    value = n;
    return true;
}

// The value of `value` for the driver's lookups: printable, at most what a
// D2XX description holds.
bool plainText(const std::string& value)
{
    if (value.empty() || value.size() >= kDescriptionSize)
        return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool parseD2xx(const std::string& rest, PortUrl& out, std::string* why)
{
    const size_t equals = rest.find('=');
    if (equals == std::string::npos)
        return fail(why, "port URL d2xx:" + rest + ": expected serial=, desc=, loc= or index=");
    const std::string key = rest.substr(0, equals);
    const std::string value = rest.substr(equals + 1);
    unsigned long number = 0;
    if (key == "serial" || key == "desc") {
        if (!plainText(value))
            return fail(why, "port URL d2xx:" + key + "=: expected 1 to 63 printable characters");
        out.target.by = key == "serial" ? OpenTarget::By::Serial : OpenTarget::By::Description;
        out.target.text = value;
    } else if (key == "loc") {
        if (!parseNumber(value, 0xFFFFFFFFul, number))
            return fail(why, "port URL d2xx:loc=" + value + ": expected a number (0x2132)");
        out.target.by = OpenTarget::By::Location;
        out.target.location = static_cast<uint32_t>(number);
    } else if (key == "index") {
        if (!parseNumber(value, 255, number))
            return fail(why, "port URL d2xx:index=" + value + ": expected 0 to 255");
        out.target.by = OpenTarget::By::Index;
        out.target.index = static_cast<int>(number);
    } else {
        return fail(why, "port URL d2xx:" + key + "=: expected serial=, desc=, loc= or index=");
    }
    out.kind = PortUrl::Kind::D2xx;
    // A location is written the same way whatever its spelling.
    out.key = key == "loc" ? "d2xx:loc=" + std::to_string(out.target.location) : "d2xx:" + rest;
    return true;
}

bool parseSim(const std::string& rest, PortUrl& out, std::string* why)
{
    std::string options;
    size_t at = 0;
    while (at <= rest.size()) {
        size_t comma = rest.find(',', at);
        if (comma == std::string::npos)
            comma = rest.size();
        const std::string item = rest.substr(at, comma - at);
        if (startsWith(item, "id=")) {
            if (!out.simId.empty())
                return fail(why, "port URL sim: names id= twice");
            out.simId = item.substr(3);
            if (!plainText(out.simId))
                return fail(why, "port URL sim: id= expects 1 to 63 printable characters");
        } else if (!item.empty()) {
            options += options.empty() ? item : "," + item;
        }
        at = comma + 1;
    }
    out.kind = PortUrl::Kind::Sim;
    out.simOptions = options;
    out.key = out.simId.empty() ? std::string() : "sim:id=" + out.simId;
    return true;
}

}  // namespace

bool parsePortUrl(const std::string& url, PortUrl& out, std::string* why)
{
    out = PortUrl{};
    out.text = url;
    if (url.size() > 4096)
        return fail(why, "port URL too long");
    if (url == "auto") {
        out.kind = PortUrl::Kind::Auto;
        out.key = "auto";
        return true;
    }
    if (startsWith(url, "d2xx:"))
        return parseD2xx(url.substr(5), out, why);
    if (startsWith(url, "tty:")) {
        out.path = url.substr(4);
        if (out.path.empty() || out.path.find('\0') != std::string::npos)
            return fail(why, "port URL tty: needs a path");
        out.kind = PortUrl::Kind::Tty;
        out.key = url;
        return true;
    }
    if (url == "sim" || startsWith(url, "sim:"))
        return parseSim(url.size() > 4 ? url.substr(4) : std::string(), out, why);
    return fail(why, "unknown port URL '" + url + "' (use auto, d2xx:serial=..., d2xx:desc=..., d2xx:loc=..., "
                     "d2xx:index=..., tty:PATH or sim:OPTIONS)");
}

namespace {

// One device of a driver, as device 0: the listing shows it alone and the
// open reaches it by its serial, description, location or index.
class BoundDriver final : public Driver {
public:
    BoundDriver(std::unique_ptr<Driver> inner, OpenTarget target) : inner_(std::move(inner)), target_(std::move(target))
    {
    }

    FT_STATUS listDeviceCount(uint32_t* count) override
    {
        if (count != nullptr)
            *count = inner_->findDevice(target_) >= 0 ? 1 : 0;
        return FT_OK;
    }
    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override
    {
        const int found = index == 0 ? inner_->findDevice(target_) : -1;
        if (found < 0) {
            if (buffer != nullptr && capacity > 0)
                buffer[0] = '\0';
            return FT_DEVICE_NOT_FOUND;
        }
        return inner_->listDescription(found, buffer, capacity);
    }
    FT_STATUS listSerial(int index, char* buffer, size_t capacity) override
    {
        const int found = index == 0 ? inner_->findDevice(target_) : -1;
        return found < 0 ? Driver::listSerial(index, buffer, capacity) : inner_->listSerial(found, buffer, capacity);
    }
    FT_STATUS listLocation(int index, uint32_t* location) override
    {
        const int found = index == 0 ? inner_->findDevice(target_) : -1;
        return found < 0 ? Driver::listLocation(index, location) : inner_->listLocation(found, location);
    }
    FT_STATUS open(int index, FT_HANDLE* handle) override
    {
        if (index != 0) {
            if (handle != nullptr)
                *handle = nullptr;
            return FT_DEVICE_NOT_FOUND;
        }
        return inner_->openBy(target_, handle);
    }
    FT_STATUS resetDevice(FT_HANDLE h) override { return inner_->resetDevice(h); }
    FT_STATUS setBaudRate(FT_HANDLE h, uint32_t baud) override { return inner_->setBaudRate(h, baud); }
    FT_STATUS setDataCharacteristics(FT_HANDLE h, uint8_t w, uint8_t s, uint8_t p) override
    {
        return inner_->setDataCharacteristics(h, w, s, p);
    }
    FT_STATUS setFlowControl(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff) override
    {
        return inner_->setFlowControl(h, flow, xon, xoff);
    }
    FT_STATUS setLatencyTimer(FT_HANDLE h, uint8_t ms) override { return inner_->setLatencyTimer(h, ms); }
    FT_STATUS purge(FT_HANDLE h, uint32_t mask) override { return inner_->purge(h, mask); }
    FT_STATUS setTimeouts(FT_HANDLE h, uint32_t r, uint32_t w) override { return inner_->setTimeouts(h, r, w); }
    FT_STATUS setEventNotification(FT_HANDLE h, uint32_t mask, Event* event) override
    {
        return inner_->setEventNotification(h, mask, event);
    }
    FT_STATUS getQueueStatus(FT_HANDLE h, uint32_t* count) override { return inner_->getQueueStatus(h, count); }
    FT_STATUS read(FT_HANDLE h, void* buffer, uint32_t count, uint32_t* got) override
    {
        return inner_->read(h, buffer, count, got);
    }
    FT_STATUS write(FT_HANDLE h, const void* buffer, uint32_t count, uint32_t* written) override
    {
        return inner_->write(h, buffer, count, written);
    }
    FT_STATUS getModemStatus(FT_HANDLE h, uint32_t* status) override { return inner_->getModemStatus(h, status); }
    FT_STATUS close(FT_HANDLE h) override { return inner_->close(h); }

private:
    std::unique_ptr<Driver> inner_;
    OpenTarget target_;
};

}  // namespace

std::string d2xxLibraryPath()
{
    const char* value = std::getenv("TESSAVO_DRIVER");
    const std::string text = value != nullptr ? value : "";
    return startsWith(text, "d2xx:") ? text.substr(5) : std::string();
}

std::unique_ptr<Driver> bindDriver(std::unique_ptr<Driver> inner, OpenTarget target, bool follow,
                                   std::string* followed)
{
    if (followed != nullptr)
        followed->clear();
    if (follow && target.by != OpenTarget::By::Serial) {
        const int found = inner->findDevice(target);
        char serial[kDescriptionSize * 4] = {};
        if (found >= 0 && inner->listSerial(found, serial, sizeof serial) == FT_OK && plainText(serial))
            target = OpenTarget{OpenTarget::By::Serial, 0, serial, 0};
    }
    if (follow && followed != nullptr && target.by == OpenTarget::By::Serial)
        *followed = "serial " + target.text;
    return std::make_unique<BoundDriver>(std::move(inner), std::move(target));
}

std::unique_ptr<Driver> driverForUrl(const PortUrl& url, std::string* why, const DeviceRoots* follow,
                                     std::string* followed)
{
    if (followed != nullptr)
        followed->clear();
    std::unique_ptr<Driver> made;
    switch (url.kind) {
    case PortUrl::Kind::Auto: {
        // A driver of its own, chosen as the exports' instance chooses its.
        const char* value = std::getenv("TESSAVO_DRIVER");
        std::string problem;
        made = selectDriver(value != nullptr ? value : "", &problem);
        if (!problem.empty() && why != nullptr)
            *why = problem;
        break;
    }
    case PortUrl::Kind::D2xx:
        if (auto d2xx = makeD2xxDriver(d2xxLibraryPath(), why))
            made = bindDriver(std::move(d2xx), url.target, follow != nullptr, followed);
        break;
    case PortUrl::Kind::Tty:
#if defined(__linux__)
        if (follow != nullptr) {
            std::string interface;
            const std::string serial = usbSerialOfPort(url.path, follow->sys, &interface);
            if (!serial.empty()) {
                if (why != nullptr)
                    why->clear();
                if (followed != nullptr)
                    *followed = "USB serial " + serial + (interface.empty() ? "" : ", interface " + interface);
                made = makeSerialPortDriver([serial, interface, roots = *follow] {
                    std::vector<SerialPortInfo> ports = findPortsBySerial(serial, interface, roots.sys, roots.dev);
                    // One port: the chip's first that matches.
                    if (ports.size() > 1)
                        ports.resize(1);
                    return ports;
                });
                break;
            }
        }
#endif
        made = makeTtyDriver(url.path, why);
        break;
    case PortUrl::Kind::Sim:
        made = makeSimDriver(url.simOptions, why);
        break;
    }
    return made;
}

}  // namespace tessavo::session
