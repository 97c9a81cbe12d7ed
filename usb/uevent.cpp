#include "usb/uevent.h"

#include <cstring>

namespace tessavo {
namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "ttyUSB" and a number: a name that is safe to put under /dev.
bool isTtyUsbName(const std::string& name)
{
    constexpr size_t prefix = 6;  // "ttyUSB"
    if (!startsWith(name, "ttyUSB") || name.size() == prefix || name.size() > prefix + 6)
        return false;
    for (size_t i = prefix; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

}  // namespace

bool parseUevent(const char* data, size_t size, Uevent& out)
{
    out = Uevent{};
    if (data == nullptr || size == 0)
        return false;
    // The header "ACTION@DEVPATH" ends at the first zero byte (or the end:
    // the message is not trusted to carry one).
    const char* end = data + size;
    const char* headerEnd = static_cast<const char*>(std::memchr(data, '\0', size));
    if (headerEnd == nullptr)
        headerEnd = end;
    const std::string header(data, headerEnd);
    const size_t at = header.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= header.size())
        return false;
    out.action = header.substr(0, at);
    out.devpath = header.substr(at + 1);
    for (const char* field = headerEnd; field < end;) {
        if (*field == '\0') {
            ++field;
            continue;
        }
        const char* fieldEnd = static_cast<const char*>(std::memchr(field, '\0', static_cast<size_t>(end - field)));
        if (fieldEnd == nullptr)
            fieldEnd = end;
        const std::string text(field, fieldEnd);
        const size_t eq = text.find('=');
        if (eq != std::string::npos) {
            const std::string key = text.substr(0, eq);
            const std::string value = text.substr(eq + 1);
            if (key == "ACTION")
                out.action = value;
            else if (key == "DEVPATH")
                out.devpath = value;
            else if (key == "SUBSYSTEM")
                out.subsystem = value;
            else if (key == "DEVNAME")
                out.devname = value;
            else if (key == "DRIVER")
                out.driver = value;
        }
        field = fieldEnd;
    }
    return !out.action.empty();
}

bool ueventConcernsPorts(const Uevent& event)
{
    const std::string& a = event.action;
    const bool comesOrGoes = a == "add" || a == "remove" || a == "bind" || a == "unbind";
    if (event.subsystem == "tty") {
        // The tty of a removed port has lost its device already: its name
        // is all there is to go by.
        return (a == "add" || a == "remove") && isTtyUsbName(event.devname);
    }
    if (event.subsystem == "usb-serial")
        return event.driver == "ftdi_sio" || a == "unbind" || a == "remove";
    if (event.subsystem == "usb")
        return comesOrGoes;
    return false;
}

std::string ueventRemovedTty(const Uevent& event)
{
    if (event.action != "remove" || event.subsystem != "tty" || !isTtyUsbName(event.devname))
        return {};
    return "/dev/" + event.devname;
}

}  // namespace tessavo
