// The ports' arrivals as the commands that wait for an instrument see them
// (`download --wait`): a library context with a port watch whose events
// queue up for the command's own thread, which may block on them (an
// identification cannot run on the callback thread).
#pragma once

#include "tessavo/session.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessavo::tool {

// One port as an event gave it.
struct SeenPort {
    int event = 0;  // TSV_PORT_ARRIVED or TSV_PORT_REMOVED
    std::string url, serial, description, tty;
    unsigned long location = 0;
    bool hasLocation = false;
    bool held = false;
};

class PortWatch {
public:
    PortWatch() = default;
    ~PortWatch();
    PortWatch(const PortWatch&) = delete;
    PortWatch& operator=(const PortWatch&) = delete;

    // Makes the context and starts the watch, the ports there already first
    // as arrivals. False with `why` set when it cannot.
    bool start(std::string* why);
    // The context, for the sessions opened on the ports that arrived (their
    // callbacks share its thread). Null before start().
    tsv_context* context() const { return context_; }

    // The next event, waiting until `until` at most for one. Nothing then,
    // or earlier after wake().
    std::optional<SeenPort> next(std::chrono::steady_clock::time_point until);
    // Ends a next() under way (or the next one) early; from any thread, from
    // a callback too.
    void wake();

    // Ends the watch and frees the context (closing what is still open on
    // it); the destructor does it too.
    void stop();

private:
    static void onEvent(tsv_context* context, void* user, int event, const tsv_port_info* port);

    tsv_context* context_ = nullptr;
    unsigned id_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<SeenPort> events_;
    bool woken_ = false;
};

// Whether the port `url` (a --port URL: d2xx:serial=, desc=, loc=, index=,
// tty:PATH, auto) names `port`. A URL that does not parse names nothing.
bool urlNames(const std::string& url, const SeenPort& port);

// `download --wait`: waits until a port arrives that `url` names (any port
// for an empty one or "auto"), at most `timeoutMs` scaled milliseconds
// (below 0: until Ctrl-C). The URL that opens it, or nothing with the reason
// printed (the time-out; Ctrl-C, which interruptSignal() then tells).
std::optional<std::string> waitForPort(const std::string& url, long timeoutMs);

}  // namespace tessavo::tool
