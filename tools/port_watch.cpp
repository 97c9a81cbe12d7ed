/*
 * Turns the port events that the library hands to a callback into a queue that a command's own
 * thread can wait on, and waits there for a wanted instrument. onEvent() files each arrival or
 * removal in events_ under lock_ and signals changed_; next() takes them out in the order they
 * came. waitForPort() drives this in short waits, keeps what urlNames() accepts and gives back the
 * URL to open.
 */
#include "tools/port_watch.h"

#include "tools/command.h"
#include "tools/session.h"

#include "core/clock.h"
#include "session/url.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tessavo::tool {

PortWatch::~PortWatch()
{
    stop();
}

bool PortWatch::start(std::string* why)
{
    if (tsv_context_new(0, &context_) != TSV_OK) {
        context_ = nullptr;
        if (why != nullptr)
            *why = "no context";
        return false;
    }
    const tsv_status status = tsv_watch_ports(context_, onEvent, this, 1, &id_);
    if (status != TSV_OK) {
        if (why != nullptr)
            *why = tsv_strerror(status);
        // With id_ still 0, stop() passes over the unwatch and only frees the context.
        stop();
        return false;
    }
    return true;
}

void PortWatch::stop()
{
    // A null context makes a second call harmless, as when the destructor follows an explicit
    // stop().
    if (context_ == nullptr)
        return;
    // The watch goes before its context, and both before this object: onEvent() works through the
    // raw pointer given to the watch.
    if (id_ != 0)
        tsv_unwatch_ports(context_, id_);
    id_ = 0;
    tsv_context_free(context_);
    context_ = nullptr;
}

void PortWatch::onEvent(tsv_context*, void* user, int event, const tsv_port_info* port)
{
    if (port == nullptr || (event != TSV_PORT_ARRIVED && event != TSV_PORT_REMOVED))
        return;
    auto* self = static_cast<PortWatch*>(user);
    SeenPort seen;
    seen.event = event;
    seen.url = port->url;
    seen.serial = port->serial;
    seen.description = port->description;
    seen.tty = port->tty_path;
    seen.location = port->location;
    seen.hasLocation = port->has_location != 0;
    seen.held = port->held != 0;
    {
        // The lock covers only the push; the notify comes after it, so the woken thread does not
        // at once block on lock_.
        std::lock_guard<std::mutex> guard(self->lock_);
        self->events_.push_back(std::move(seen));
    }
    self->changed_.notify_all();
}

std::optional<SeenPort> PortWatch::next(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate also catches an event or wake() that came before the wait began, and spurious
    // wake-ups.
    changed_.wait_until(guard, until, [this] { return !events_.empty() || woken_; });
    woken_ = false;
    if (events_.empty())
        return std::nullopt;
    SeenPort seen = std::move(events_.front());
    events_.pop_front();
    return seen;
}

void PortWatch::wake()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
    }
    changed_.notify_all();
}

bool urlNames(const std::string& url, const SeenPort& port)
{
    session::PortUrl parsed;
    if (!session::parsePortUrl(url, parsed, nullptr))
        return false;
    switch (parsed.kind) {
    case session::PortUrl::Kind::Auto:
        return true;
    case session::PortUrl::Kind::Tty:
        // A port listed under another kind of URL still matches by its tty path.
        return port.url == "tty:" + parsed.path || (!port.tty.empty() && port.tty == parsed.path);
    case session::PortUrl::Kind::Sim:
        return false;
    case session::PortUrl::Kind::D2xx:
        if (port.url.rfind("d2xx:", 0) != 0)
            return false;
        switch (parsed.target.by) {
        case OpenTarget::By::Serial:
            return port.serial == parsed.target.text;
        case OpenTarget::By::Description:
            return port.description == parsed.target.text;
        case OpenTarget::By::Location:
            return port.hasLocation && port.location == parsed.target.location;
        case OpenTarget::By::Index:
            // SeenPort has no index field, so the two URLs must be the same text.
            return port.url == url;
        }
    }
    return false;
}

std::optional<std::string> waitForPort(const std::string& url, long timeoutMs)
{
    PortWatch watch;
    std::string why;
    if (!watch.start(&why)) {
        printError("the ports cannot be watched: " + why);
        return std::nullopt;
    }
    const bool any = url.empty() || url == "auto";
    printNote("waiting for " + (any ? std::string("an instrument") : url) +
              (timeoutMs >= 0 ? " (until the time-out or Ctrl-C)" : " (Ctrl-C ends)"));
    // Without a time-out the deadline is made from 0 but never consulted.
    const Deadline deadline(timeoutMs >= 0 ? timeoutMs : 0);
    // The signal only sets a number: it is looked at between short waits.
    constexpr long kSliceMs = 100;
    while (interruptSignal() == 0) {
        if (timeoutMs >= 0 && deadline.expired()) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeoutMs) / 1000.0);
            printError("no " + (any ? std::string("instrument") : "port " + url) + " arrived within the time-out (" +
                       seconds + " s)");
            return std::nullopt;
        }
        auto until = std::chrono::steady_clock::now() + scaledMs(kSliceMs);
        // With 40 ms left the wait is cut from 100 ms to 40, so the time-out is not overrun by a
        // slice.
        if (timeoutMs >= 0)
            until = std::min(until, deadline.when());
        const std::optional<SeenPort> seen = watch.next(until);
        // Removals, held ports and ports of another name are taken from the queue and dropped; the
        // loop goes on waiting.
        if (seen && seen->event == TSV_PORT_ARRIVED && !seen->held && urlNames(any ? "auto" : url, *seen)) {
            printNote(seen->url + " arrived");
            return any ? seen->url : url;
        }
    }
    return std::nullopt;
}

}  // namespace tessavo::tool
