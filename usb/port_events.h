// The system's word that devices came or went: what wakes a port watch early.
// A watch lists the ports again on each wake, and at a fixed period besides
// (a device that no event reports, a driver that lists without events), so
// an event only shortens the wait. The one thing an event adds is a removal
// it names (removedTtys()): an unplug and replug between two listings would
// otherwise leave the port list as it was and go unseen.
//
// Linux: the kernel's uevent netlink socket (port_events_linux.cpp).
// Windows: device-change notifications of a message-only window
// (port_events_win32.cpp). Elsewhere, or where the system refuses them,
// openPortEvents() gives null and the watch polls alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tessavo {

class PortEvents {
public:
    virtual ~PortEvents() = default;
    // Waits at most `timeout` (real time; the caller scales it) for a device
    // change. True when one came (perhaps several: they are drained),
    // false on time-out or interrupt().
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
    // Ends a wait under way at once, from any thread. An interrupt() while
    // no wait is under way ends the next wait at once instead (it is not
    // lost between a caller's check of its flags and its wait), and only
    // that one: the wait after it is not affected.
    virtual void interrupt() = 0;
    // The serial ports ("/dev/ttyUSB0") that the events drained by the
    // waits since the last call removed, oldest first. Events
    // that name no port give none.
    virtual std::vector<std::string> removedTtys() { return {}; }
};

// The system's device events, or null with `why` set when there are none.
std::unique_ptr<PortEvents> openPortEvents(std::string* why);

}  // namespace tessavo
