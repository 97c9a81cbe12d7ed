// The port events of POSIX systems other than Linux: none yet, so a watch
// polls alone there. Linux has its own (port_events_linux.cpp).
#include "usb/port_events.h"

#if !defined(_WIN32) && !defined(__linux__)

namespace tessavo {

std::unique_ptr<PortEvents> openPortEvents(std::string* why)
{
    if (why != nullptr)
        *why = "this system reports no device events to the library; the ports are polled";
    return nullptr;
}

}  // namespace tessavo

#endif
