#include "session/port_watch.h"

#include "core/clock.h"

#include <algorithm>
#include <cstring>

namespace tessavo::session {
namespace {

template <typename Ports>
auto findUrl(Ports& ports, const char* url)
{
    return std::find_if(ports.begin(), ports.end(),
                        [url](const tsv_port_info& p) { return std::strcmp(p.url, url) == 0; });
}

bool contains(const std::vector<tsv_port_info>& ports, const char* url)
{
    return findUrl(ports, url) != ports.end();
}

bool contains(const std::vector<std::string>& urls, const char* url)
{
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

PortReport report(unsigned watch, int event, const tsv_port_info& port)
{
    PortReport r;
    r.watch = watch;
    r.event = event;
    r.port = port;
    return r;
}

}  // namespace

PortWatcher::PortWatcher(PortSource source, Hooks hooks) : source_(std::move(source)), hooks_(std::move(hooks))
{
    std::string why;
    if (source_.events)
        events_ = source_.events(&why);
    thread_ = std::thread([this] { run(); });
}

PortWatcher::~PortWatcher()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        wake_.notify_all();
    }
    // Taken by the wait under way, or by the next one (port_events.h).
    if (events_)
        events_->interrupt();
    if (thread_.joinable())
        thread_.join();
}

bool PortWatcher::add(unsigned id, bool enumerate)
{
    std::lock_guard<std::mutex> scan(scanLock_);
    Watch fresh;
    fresh.id = id;
    if (!round({}, &fresh, enumerate))
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
    wake_.notify_all();
    return true;
}

void PortWatcher::remove(unsigned id)
{
    std::lock_guard<std::mutex> guard(lock_);
    try {
        removed_.push_back(id);
    } catch (...) {
        // Its state stays until the context ends; `post` drops its reports.
    }
    if (count_ > 0)
        --count_;
}

void PortWatcher::run()
{
    // The period in real time; at least a millisecond at any scale.
    const auto period = std::max(std::chrono::milliseconds(1),
                                 std::chrono::ceil<std::chrono::milliseconds>(scaledMs(kPortPollMs)));
    for (;;) {
        {
            // No watch, no listing: wait for one.
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || count_ > 0; });
            if (stopping_)
                return;
        }
        std::vector<std::string> removedTtys;
        if (events_) {
            events_->wait(period);
            removedTtys = events_->removedTtys();
        } else {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait_for(guard, period, [this] { return stopping_; });
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_)
                return;
        }
        std::lock_guard<std::mutex> scan(scanLock_);
        round(removedTtys, nullptr, false);
    }
}

bool PortWatcher::round(const std::vector<std::string>& removedTtys, Watch* fresh, bool enumerate)
{
    try {
        {
            std::vector<unsigned> forget;
            {
                std::lock_guard<std::mutex> guard(lock_);
                forget.swap(removed_);
            }
            watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                          [&forget](const Watch& w) {
                                              return std::find(forget.begin(), forget.end(), w.id) != forget.end();
                                          }),
                           watches_.end());
        }
        std::vector<tsv_port_info> listed;
        const bool complete = source_.list ? source_.list(listed) : true;
        const size_t drivers = listed.size();
        const std::vector<HeldPort> held = hooks_.held();
        const std::vector<tsv_port_info> list = portList(std::move(listed), held);

        std::vector<std::string> gone;  // the URLs the events name removed
        for (const std::string& path : removedTtys) {
            const std::string url = ttyUrl(path);
            if (!contains(gone, url.c_str()))
                gone.push_back(url);
        }
        std::vector<tsv_port_info> present;
        for (size_t i = 0; i < drivers; ++i)
            if (!contains(present, list[i].url))  // two devices under one URL are one port
                present.push_back(list[i]);
        // A port that no driver lists while a session holds it stays as it
        // was seen before (the list may show it by the session's URL); it
        // never arrives by an open.
        for (const HeldPort& h : held) {
            if (contains(present, h.match.c_str()) || contains(present, h.shown.c_str()))
                continue;
            auto before = findUrl(present_, h.match.c_str());
            if (before == present_.end())
                before = findUrl(present_, h.shown.c_str());
            if (before == present_.end() || contains(gone, before->url) || contains(present, before->url))
                continue;
            present.push_back(*before);
            present.back().held = 1;
        }
        // What a listing that failed part way may have missed is kept.
        if (!complete)
            for (const tsv_port_info& port : present_)
                if (!contains(present, port.url) && !contains(gone, port.url))
                    present.push_back(port);

        std::vector<PortReport> reports;
        std::vector<Watch> next = watches_;
        for (Watch& w : next) {
            for (const std::string& url : gone) {
                const auto it = findUrl(w.reported, url.c_str());
                if (it != w.reported.end()) {
                    reports.push_back(report(w.id, TSV_PORT_REMOVED, *it));
                    w.reported.erase(it);
                }
                w.baseline.erase(std::remove(w.baseline.begin(), w.baseline.end(), url), w.baseline.end());
            }
            for (auto it = w.reported.begin(); it != w.reported.end();) {
                if (contains(present, it->url)) {
                    ++it;
                    continue;
                }
                reports.push_back(report(w.id, TSV_PORT_REMOVED, *it));
                it = w.reported.erase(it);
            }
            w.baseline.erase(std::remove_if(w.baseline.begin(), w.baseline.end(),
                                            [&present](const std::string& url) {
                                                return !contains(present, url.c_str());
                                            }),
                             w.baseline.end());
            for (const tsv_port_info& port : present) {
                const auto it = findUrl(w.reported, port.url);
                if (it != w.reported.end())
                    *it = port;  // its latest details, for its removal
                else if (!contains(w.baseline, port.url)) {
                    reports.push_back(report(w.id, TSV_PORT_ARRIVED, port));
                    w.reported.push_back(port);
                }
            }
        }
        if (fresh != nullptr) {
            for (const tsv_port_info& port : present) {
                if (enumerate) {
                    reports.push_back(report(fresh->id, TSV_PORT_ARRIVED, port));
                    fresh->reported.push_back(port);
                } else {
                    fresh->baseline.emplace_back(port.url);
                }
            }
            next.push_back(*fresh);
        }
        hooks_.post(reports);
        // Committed once posted: a round that fails leaves nothing half done.
        watches_.swap(next);
        present_.swap(present);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tessavo::session
