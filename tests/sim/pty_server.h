// The emulator on a pseudo-terminal, served from a thread of its own until
// stop() (or the end of the object). Without a test framework: the soak
// program uses it too.
#pragma once

#include "sim/line.h"
#include "sim/serve.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tessavo::simtest {

class PtyServer {
public:
    PtyServer() = default;
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;
    ~PtyServer() { stop(); }

    // Serves `line` (after stopping what it served before), which must
    // outlive the serving, and returns the terminal's path once a program can
    // open it; empty, with `why` set, when no terminal came within ten seconds.
    // The unplug fault pulls the terminal away at the frame it hits, so a
    // test loses the device at a frame of its choosing, not at a moment.
    std::string start(sim::Line& line, std::string* why)
    {
        stop();
        stop_.store(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            path_.clear();
            problem_.clear();
            ok_ = true;
            ended_ = false;
        }
        thread_ = std::thread([this, &line] {
            std::string problem;
            const bool ok = sim::servePty(line, stop_,
                                          [this](const std::string& path) {
                                              std::lock_guard<std::mutex> lock(mutex_);
                                              path_ = path;
                                              ready_.notify_all();
                                          },
                                          &problem, true);
            std::lock_guard<std::mutex> lock(mutex_);
            ok_ = ok;
            problem_ = problem;
            ended_ = true;
            ready_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, std::chrono::seconds(10), [this] { return !path_.empty() || ended_; });
        if (path_.empty() && why != nullptr)
            *why = problem_.empty() ? "no pseudo-terminal" : problem_;
        return path_;
    }

    // Ends the serving: the terminal goes away under whoever has it open.
    // False, with `why` set, when the serving failed.
    bool stop(std::string* why = nullptr)
    {
        stop_.store(true);
        if (!thread_.joinable())
            return true;
        thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ok_ && why != nullptr)
            *why = problem_;
        return ok_;
    }

    // The terminal's path while it is served: the newest, once the device
    // came back on a new terminal after it was pulled out.
    std::string path()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return path_;
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::string path_;
    std::string problem_;
    bool ok_ = true;
    bool ended_ = false;
};

}  // namespace tessavo::simtest
