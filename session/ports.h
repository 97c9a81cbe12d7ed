// The port list and the port watch of a context: what tsv_list_ports() and
// tsv_watch_ports() see, from one listing.
//
// The listing comes from the context's port source: by default the drivers
// (FTDI's D2XX library, the kernel's FTDI ttys) and the system's device
// events; tests give a context a source of their own, so that ports come
// and go on their word.
#pragma once

#include "tessavo/session.h"
#include "usb/port_events.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessavo::session {

// Lists the ports the drivers see into `out` (their `held` 0; the context
// marks the ones its sessions hold). False when a listing failed part way:
// what is missing from `out` may still be there, so a watch skips the round
// rather than report removals.
using PortLister = std::function<bool(std::vector<tsv_port_info>& out)>;

// Opens what wakes a watch early; null (with `why` set) to poll alone.
using PortEventsOpener = std::function<std::unique_ptr<PortEvents>(std::string* why)>;

struct PortSource {
    PortLister list;
    PortEventsOpener events;
};

// The drivers' listing: D2XX devices by serial (by index where the library
// gives none), with description and location, then (Linux) the ttyUSB
// ports bound to ftdi_sio. A D2XX library that cannot be loaded lists
// nothing and is no failure.
bool listDriverPorts(std::vector<tsv_port_info>& out);

// The drivers' listing and the system's events (openPortEvents).
PortSource defaultPortSource();

// Gives `context` another source, for the list and for every watch started
// after it. Call it before the context's first watch (tests).
void setPortSource(tsv_context* context, PortSource source);

// A port a session holds: the URL the list matches it by (its key, or its
// text when it has none), the URL the list shows for it, its tty path.
struct HeldPort {
    std::string match;
    std::string shown;
    std::string ttyPath;
};

// The port list as tsv_list_ports() gives it: `listed` with the held ones
// marked, then the held ports that no driver listed.
std::vector<tsv_port_info> portList(std::vector<tsv_port_info> listed, const std::vector<HeldPort>& held);

// A port entry with `url` and its size set, the rest empty.
tsv_port_info makePort(const std::string& url);

// The URL of a tty path as the list names it ("tty:/dev/ttyUSB0").
std::string ttyUrl(const std::string& path);

// How often a watch lists the ports again without an event, in scaled
// milliseconds: the devices no event reports (a D2XX library's, the
// emulator's) are seen within it.
constexpr int64_t kPortPollMs = 1000;

}  // namespace tessavo::session
