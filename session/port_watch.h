// The port watches of one context: one thread lists the ports on each
// device event and at a period besides, and tells each watch what arrived
// and what was removed since it last heard.
//
// What a watch sees is the port list of tsv_list_ports(), with one care for
// the ports sessions hold: a port the list gives only because a session
// holds it (an emulated instrument, a D2XX device that its library no longer
// lists while it is open) stays as long as it was seen before and is held,
// so that opening or closing a port is no arrival or removal; a port that
// only a session names never arrives.
//
// Each watch keeps what it has reported. A port it reported arriving is
// reported removed once the list lacks it, or at once when a device event
// names its removal (a tty unplugged and plugged again between two
// listings: its removal, then its arrival). Without `enumerate`, the ports
// there at the start are its baseline: neither reported, nor their removal;
// one that leaves and comes back arrives.
#pragma once

#include "session/ports.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessavo::session {

struct PortReport {
    unsigned watch = 0;
    int event = 0;  // TSV_PORT_ARRIVED, TSV_PORT_REMOVED
    tsv_port_info port{};
};

class PortWatcher {
public:
    struct Hooks {
        // The ports the context's sessions hold, now.
        std::function<std::vector<HeldPort>()> held;
        // Queues one round's reports in their order; reports of a watch that
        // has ended are dropped. Called by one round at a time.
        std::function<void(std::vector<PortReport>& reports)> post;
    };

    // Opens the source's events and starts the thread. Throws
    // std::system_error when the thread cannot start.
    PortWatcher(PortSource source, Hooks hooks);
    // Stops and joins the thread.
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // Starts watch `id` with a listing of its own, now: with `enumerate`
    // the ports there arrive (posted before it returns), else they are its
    // baseline. Other watches get what that listing shows them too. False
    // when the listing could not be made (no memory).
    bool add(unsigned id, bool enumerate);
    // Forgets watch `id` (at the next round; its reports are dropped by
    // `post` meanwhile). Never waits for a listing.
    void remove(unsigned id);

private:
    struct Watch {
        unsigned id = 0;
        std::vector<tsv_port_info> reported;  // arrived and not removed, with their latest details
        std::vector<std::string> baseline;    // there at the start, not reported
    };

    void run();
    // One listing and its reports; under scanLock_. False when no listing
    // could be made.
    bool round(const std::vector<std::string>& removedTtys, Watch* fresh, bool enumerate);

    const PortSource source_;
    const Hooks hooks_;
    std::unique_ptr<PortEvents> events_;  // null: polling alone

    std::mutex scanLock_;  // one round at a time; guards present_ and watches_
    std::vector<tsv_port_info> present_;
    std::vector<Watch> watches_;

    std::mutex lock_;  // guards the fields below
    std::condition_variable wake_;
    bool stopping_ = false;
    size_t count_ = 0;                // watches added and not removed
    std::vector<unsigned> removed_;   // to forget at the next round

    std::thread thread_;
};

}  // namespace tessavo::session
