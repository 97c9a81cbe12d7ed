// The system's word that devices came or went: what wakes a port watch early.
// A watch lists the ports again on each wake, and at a fixed period besides
// (a device that no event reports, a driver that lists without events), so
// an event only shortens the wait; it never carries the port itself.
//
// Linux: the kernel's uevent netlink socket (port_events_linux.cpp).
// Windows: device-change notifications of a message-only window
// (port_events_win32.cpp). Elsewhere, or where the system refuses them,
// openPortEvents() gives null and the watch polls alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tessavo {

class PortEvents {
public:
    virtual ~PortEvents() = default;
    // Waits at most `timeout` (real time; the caller scales it) for a device
    // change. True when one came (perhaps several: they are drained),
    // false on time-out or interrupt().
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
    // Ends a wait under way at once, from any thread; a later wait is not
    // affected.
    virtual void interrupt() = 0;
};

// The system's device events, or null with `why` set when there are none.
std::unique_ptr<PortEvents> openPortEvents(std::string* why);

}  // namespace tessavo
