// What the link tests share: a fresh instance on the scripted fake driver,
// a log directory of its own, and the log's lines without their time stamps.
#pragma once

#include "core/clock.h"
#include "core/ftdi.h"
#include "core/globals.h"
#include "usb/fake_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

using Bytes = std::vector<unsigned char>;

// Gives each link test an FTDI instance on a FakeDriver and a temporary directory for its log.
// LinkTest installs the driver before it creates the instance, switches the log on and remembers
// how many lines are there already, so that log() and its helpers return only what the test
// caused. startLink opens the port and waits for the receive thread's event, after which the
// recorded driver calls can be compared.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable string that
        // ends with them.
        std::string pattern = (std::filesystem::temp_directory_path() / "tessavo-link-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The overload with an error code does not throw, as a destructor must not.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The texts of the log's lines, in order ("H:MM:SS-D.M.YYYY : text \n").
inline std::vector<std::string> logLines(const std::string& dir)
{
    std::ifstream in(dir + "/comunication.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Cuts at the first mark only, so a text with a mark of its own stays whole:
        // "H:MM:SS-D.M.YYYY : Open failed : SetTimeouts" gives "Open failed : SetTimeouts".
        const size_t mark = line.find(" : ");
        if (mark != std::string::npos)
            line = line.substr(mark + 3);
        // Removes just the one space the log adds; a text that itself ends in a space keeps it.
        if (!line.empty() && line.back() == ' ')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Polls `condition` until it holds or five seconds have passed.
inline bool waitFor(const std::function<bool()>& condition)
{
    // Real time on a steady clock, so setTimeScale does not shorten it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Appends the byte that brings the sum to 0 modulo 256: 0x01 0x02 gets 0xFD, and a sum that is
// already 0 gets 0x00.
inline Bytes withChecksum(Bytes bytes)
{
    unsigned sum = 0;
    for (unsigned char b : bytes)
        sum += b;
    bytes.push_back(static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF));
    return bytes;
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessavo::setTimeScale(0.02);
        auto driver = std::make_unique<tessavo::FakeDriver>();
        // Kept as a plain pointer because setDriver takes the ownership; it is valid only while
        // that driver stays installed.
        fake = driver.get();
        tessavo::setDriver(std::move(driver));
        instance = std::make_unique<FTDI>();
        instance->EnableLog(dir.path().c_str());
        header = logLines(dir.path()).size();
    }

    // Destroys the instance while its log directory still exists.
    void TearDown() override { instance.reset(); }

    // The log's lines written since the set-up.
    std::vector<std::string> log() const
    {
        std::vector<std::string> lines = logLines(dir.path());
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(header, lines.size())));
        return lines;
    }

    bool logHas(const std::string& text) const
    {
        const std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    long logCount(const std::string& text) const
    {
        const std::vector<std::string> lines = log();
        return std::count(lines.begin(), lines.end(), text);
    }

    bool hasCall(const std::string& call) const
    {
        const std::vector<std::string> calls = fake->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    bool init()
    {
        char name[80] = {};
        int length = 0;
        return instance->initUsbSerial(name, sizeof name, &length);
    }

    // Opens the link and waits until the receive thread has registered its event.
    void startLink()
    {
        ASSERT_TRUE(init());
        ASSERT_TRUE(waitFor([this] { return hasCall("SetEventNotification 1"); }));
    }

    TempDir dir;
    tessavo::FakeDriver* fake = nullptr;
    std::unique_ptr<FTDI> instance;
    size_t header = 0;
};

}  // namespace linktest
