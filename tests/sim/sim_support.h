// Helpers of the emulator's tests: a small image, the emulator driven frame
// by frame at the driver seam, and the library driven through its exported
// functions against an emulator behind any way in.
#pragma once

#include "core/clock.h"
#include "core/globals.h"
#include "sim/export_stream.h"
#include "sim/image_builder.h"
#include "sim/sample_database.h"
#include "sim/instrument.h"
#include "sim/line.h"
#include "sim/sim_driver.h"
#include "tessavo/communication.h"
#include "tests/slowness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tessavo::simtest {

using sim::Bytes;

// A database of eleven records: three blocks, the last one half empty.
inline PageStore smallImage()
{
    sim::ImageBuilder b;
    b.technician("Petr Novák", 3);
    b.sequence(1, 0x27, "Základní");
    const int c = b.customer("Pekárna Šíp");
    const int p = b.place(c, "Dílna");
    const int e1 = b.equipment(p, "Mixér", sim::packTimestamp(2023, 5, 4, 10, 11, 12), 1, 0x14);
    b.measurement(e1, {{1, 12, 2}, {4, 2500, 1}});
    b.limits(e1, {0.3f, 0.3f, 2.5f, 1.0f, 3.5f, 0.5f});
    const int e2 = b.equipment(p, "Pec", sim::packTimestamp(2023, 5, 4, 10, 20, 0), 255, 0);
    b.measurement(e2, {{6, 40, 2}});
    b.place(c, "Sklad");
    return b.pages();
}

// The host asks for an abort when the instrument behind `line` receives the
// n-th good frame with `code`, before that frame's answer can be read: the
// abort meets the transfer there, however the threads are scheduled.
inline void abortAt(sim::Line& line, int code, int n)
{
    auto seen = std::make_shared<int>(0);
    line.setFrameHook([seen, code, n](const sim::ReceivedFrame& f) {
        if (f.checksumOk && f.code() == code && ++*seen == n)
            setAbort();
    });
}

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A file in the test's temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& name)
        : path_((std::filesystem::temp_directory_path() /
                 ("tessavo-sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + "-" + name))
                    .string())
    {
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    std::string path_;
};

// The emulator at the seam, one frame at a time.
class Wire {
public:
    explicit Wire(const std::string& options)
    {
        std::string why;
        driver = sim::SimDriver::create(options, &why);
        EXPECT_TRUE(driver) << why;
        if (!driver)
            return;
        EXPECT_EQ(driver->open(0, &handle), FT_OK);
        driver->setBaudRate(handle, sim::kOldBaud);
    }
    ~Wire()
    {
        if (driver)
            driver->close(handle);
    }

    void send(const Bytes& content, bool newFraming = false)
    {
        const Bytes f = sim::makeFrame(content, newFraming);
        sendRaw(f);
    }
    void sendRaw(const Bytes& f)
    {
        ASSERT_TRUE(driver);
        uint32_t written = 0;
        ASSERT_EQ(driver->write(handle, f.data(), static_cast<uint32_t>(f.size()), &written), FT_OK);
    }

    // One read of what is readable now, waiting up to `waitMs` (real) for
    // something to arrive.
    Bytes readOnce(int waitMs = 2000)
    {
        if (!driver)
            return {};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        uint32_t n = 0;
        while (driver->getQueueStatus(handle, &n) == FT_OK && n == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        Bytes b(n);
        uint32_t got = 0;
        if (n > 0)
            driver->read(handle, b.data(), n, &got);
        b.resize(got);
        return b;
    }

    // Everything that arrives until the line has been quiet for `quietMs`.
    Bytes take(int waitMs = 2000, int quietMs = 30)
    {
        Bytes all = readOnce(waitMs);
        for (;;) {
            Bytes more = readOnce(quietMs);
            if (more.empty())
                return all;
            all.insert(all.end(), more.begin(), more.end());
        }
    }

    // Sends a command and returns the content of its one answer (empty when
    // none came or the answer was not one good frame).
    Bytes ask(const Bytes& content, bool newFraming = false, int waitMs = 500)
    {
        send(content, newFraming);
        return contentOf(take(waitMs), newFraming);
    }

    static Bytes contentOf(const Bytes& frame, bool newFraming)
    {
        const size_t at = newFraming ? 2 : 1;
        if (frame.size() < at + 2)
            return {};
        const size_t n = newFraming ? (size_t{frame[0]} << 8 | frame[1]) : frame[0];
        unsigned sum = 0;
        for (unsigned char b : frame)
            sum += b;
        if (frame.size() != at + n || (sum & 0xFF) != 0)
            return {};
        return Bytes(frame.begin() + static_cast<long>(at), frame.end() - 1);
    }

    template <typename F>
    auto inspect(F&& f)
    {
        return driver->line().inspect(std::forward<F>(f));
    }

    std::unique_ptr<sim::SimDriver> driver;
    FT_HANDLE handle = nullptr;
};

// The library against an emulator: the test chooses the driver.
class LibraryFlow : public ::testing::Test {
protected:
    // One scale for the whole program: the receive thread lives from test to
    // test, and a wait it began at another scale would outlast the next
    // test's time-outs.
    void SetUp() override { setTimeScale(testScale(0.02)); }

    void TearDown() override
    {
        // In real time: a minute at most, however slow the machine.
        for (int i = 0; i < 60000 && (isFromTransfer() || isToTransfer() || ftdi.closingSwitch.load()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ftdi.abortRequested.store(false);
        setOldMode();
        resetLibrary();
        // A late answer of this test must not end the next test's first wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ftdi.dataEvent->reset();
        ftdi.setText(ftdi.linkName, "");
        ftdi.newLink.store(false);
        ftdi.maxPacketSize.store(0);
    }

    bool open()
    {
        char name[128] = {};
        int length = 0;
        return initUsbSerial(name, sizeof name, &length) == 1;
    }

    static std::string text(int (*getter)(char*, int))
    {
        char buffer[256] = {};
        const int n = getter(buffer, static_cast<int>(sizeof buffer) - 1);
        return std::string(buffer, n > 0 && buffer[n - 1] == '\0' ? static_cast<size_t>(n - 1)
                                                                  : static_cast<size_t>(n > 0 ? n : 0));
    }

    // Waits for the running transfer (and its closing switch) to end and
    // returns its end text.
    std::string waitForEnd()
    {
        for (int i = 0; i < 120000 && (isFromTransfer() || isToTransfer()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(isFromTransfer() || isToTransfer()) << "the transfer did not end";
        const std::string end = text(getLastError);
        for (int i = 0; i < 120000 && ftdi.closingSwitch.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return end;
    }

    Bytes downloaded()
    {
        const int n = getKavDataLength();
        Bytes b(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0) {
            EXPECT_EQ(getKavloData(b.data(), n), n);
        }
        return b;
    }

    std::string download()
    {
        EXPECT_EQ(startTransferFromKavlo(), 1);
        return waitForEnd();
    }

    std::string upload(const Bytes& data)
    {
        EXPECT_EQ(setKavloData(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
        EXPECT_EQ(startTransferToKavlo(), 1);
        return waitForEnd();
    }
};

}  // namespace tessavo::simtest
