// A session of the library with one emulated instrument, reached either
// through the in-process driver or over a pseudo-terminal served by the
// emulator (the serial-port driver, TESSAVO_DRIVER=tty:PATH), so that one
// test runs both ways.
#pragma once

#include "pty_server.h"
#include "sim_support.h"
#include "tests/slowness.h"

#include "usb/driver.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace tessavo::simtest {

enum class Way { InProcess, Pty };

inline const char* nameOf(Way way)
{
    return way == Way::InProcess ? "in_process" : "pty";
}

class Session : public LibraryFlow {
protected:
    explicit Session(double scale = 0.05) : scale_(scale) {}

    void SetUp() override { setTimeScale(testScale(scale_)); }

    void TearDown() override
    {
        LibraryFlow::TearDown();
        stopServer();
    }

    // A fresh instrument with `options` behind `way`, opened when `openIt`.
    void attach(Way way, const std::string& options, bool openIt = true)
    {
        // The port is closed through the driver that opened it.
        resetLibrary();
        way_ = way;
        stopServer();
        std::string why;
        if (way == Way::InProcess) {
            auto d = sim::SimDriver::create(options, &why);
            ASSERT_TRUE(d) << why;
            line_ = &d->line();
            setDriver(std::move(d));
        } else {
            sim::Options o;
            ASSERT_TRUE(sim::parseOptions(options, o, &why)) << why;
            owned_ = sim::Line::create(o, &why);
            ASSERT_TRUE(owned_) << why;
            line_ = owned_.get();
            serve();
            if (HasFatalFailure())
                return;
        }
        if (openIt) {
            ASSERT_TRUE(open());
        }
    }

    // Ends the receive thread (a device lost under it), so that the next open
    // starts a new one, as a host's first open does: the receive thread
    // otherwise lives from test to test.
    void freshReceiveThread()
    {
        attach(Way::InProcess, "fault=unplug@#1");
        sendLink();
        ASSERT_TRUE(waitUntil([] { return !ftdi.readThread->running(); }));
        resetLibrary();
    }

    sim::Line& line() { return *line_; }

    // The terminal's path while a pseudo-terminal is served.
    std::string ptyPath() { return server_.path(); }

    std::vector<int> codes()
    {
        std::vector<int> out;
        for (const sim::ReceivedFrame& f : line_->frames())
            out.push_back(f.code());
        return out;
    }

    size_t count(int code)
    {
        const auto all = codes();
        return static_cast<size_t>(std::count(all.begin(), all.end(), code));
    }

    bool instrumentInOldMode()
    {
        return line_->inspect([](const sim::Instrument& in) { return !in.newFraming(); });
    }

    // Polls in real time until `condition` holds (or a minute has passed).
    static bool waitUntil(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 60000; ++i) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return condition();
    }

    bool identify(bool newGeneration) { return (newGeneration ? sendNewLink() : sendLink()) == 1; }

    Way way_ = Way::InProcess;

private:
    void serve()
    {
        std::string why;
        const std::string path = server_.start(*line_, &why);
        ASSERT_FALSE(path.empty()) << why;
        auto d = makeTtyDriver(path, &why);
        ASSERT_TRUE(d) << why;
        setDriver(std::move(d));
    }

    void stopServer()
    {
        std::string problem;
        EXPECT_TRUE(server_.stop(&problem)) << problem;
    }

    double scale_;
    sim::Line* line_ = nullptr;
    std::unique_ptr<sim::Line> owned_;
    PtyServer server_;
};

}  // namespace tessavo::simtest
