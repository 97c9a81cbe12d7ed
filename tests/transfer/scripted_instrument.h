// A small scripted instrument on the fake driver: each frame the library
// writes is decoded and answered by a rule of the test.
#pragma once

#include "core/clock.h"
#include "core/globals.h"
#include "tessavo/communication.h"
#include "usb/fake_driver.h"
#include "tests/slowness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessavo::testing {

using Bytes = std::vector<unsigned char>;

// A frame with the length field of the mode and the zero-sum checksum.
inline Bytes frame(bool newMode, const Bytes& content)
{
    Bytes out;
    const size_t n = content.size() + 1;
    if (newMode) {
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n & 0xFF));
    } else {
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    unsigned sum = 0;
    for (unsigned char b : out)
        sum += b;
    out.push_back(static_cast<unsigned char>((0x100 - (sum & 0xFF)) & 0xFF));
    return out;
}

// What the library sent: its code and parameters, and whether it carried a
// two-byte length field.
struct Sent {
    bool newMode = false;
    unsigned char code = 0;
    Bytes params;
};

inline Sent parse(const Bytes& f, bool newMode)
{
    Sent s;
    s.newMode = newMode;
    const size_t at = s.newMode ? 2 : 1;
    if (f.size() > at) {
        s.code = f[at];
        s.params.assign(f.begin() + static_cast<long>(at + 1), f.end() - 1);
    }
    return s;
}

// The test's rule: returns the reply contents for a sent frame (none: silence).
// The reply's framing follows the library's mode at the time of the answer.
using Rule = std::function<std::vector<Bytes>(const Sent&)>;

// What an instrument that does as it is asked answers to `code`. Old mode:
// the start acknowledged, no further block (an empty database), a block
// written, the re-initialisation done. New mode: the database status 90, both
// mode switches, an abort, an upload's preparation (accepted, then ready), a
// data frame written, the end of the data. Silence to anything else.
inline std::vector<Bytes> standardAnswer(unsigned char code)
{
    switch (code) {
    case 0x04:
        return {{0x04}};
    case 0x05:
        return {{0x14}};
    case 0x03:
        return {{0x03}};
    case 0xA3:
        return {{0xA3}};
    case 0x24:
        return {{0x24, 90}};
    case 0x81:
        return {{0x81}};
    case 0x82:
        return {{0x82}};
    case 0x28:
        return {{0x28}};
    case 0x29:
        return {{0x2A}, {0x2B}};
    case 0x2C:
        return {{0x2C}};
    case 0x26:
        return {{0x26}};
    default:
        return {};
    }
}

// A rule that gives the standard answer to each of `codes` and silence to the
// rest: what a test's own rule falls back to for the codes it does not script.
inline Rule standardAnswers(std::vector<unsigned char> codes)
{
    return [codes = std::move(codes)](const Sent& s) -> std::vector<Bytes> {
        if (std::find(codes.begin(), codes.end(), s.code) == codes.end())
            return {};
        return standardAnswer(s.code);
    };
}

class ScriptedInstrument : public ::testing::Test {
protected:
    // Time-outs run at 1/20 of the instrument's (a 3000 ms wait takes 150 ms),
    // longer in the slow builds.
    static constexpr double kScale = testScale(0.05);

    void SetUp() override
    {
        setTimeScale(kScale);
        auto fake = std::make_unique<FakeDriver>();
        driver_ = fake.get();
        setDriver(std::move(fake));
        driver_->onWrite([this](const Bytes& written) {
            // The library writes in the framing of its current mode.
            Sent s = parse(written, ftdi.newMode.load());
            std::vector<Bytes> replies;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sent_.push_back(s);
                if (rule_)
                    replies = rule_(s);
            }
            // One reply now; a second one follows a little later, as the
            // instrument's ready answer follows its "preparing" answer.
            if (!replies.empty())
                driver_->deliver(frame(replyNewMode(s), replies[0]));
            for (size_t i = 1; i < replies.size(); ++i) {
                const Bytes later = frame(replyNewMode(s), replies[i]);
                std::lock_guard<std::mutex> lock(mutex_);
                delayed_.emplace_back([this, later, i] {
                    sleepMs(static_cast<int64_t>(200 * i));
                    driver_->deliver(later);
                });
            }
        });
    }

    void TearDown() override
    {
        // Leave the library idle and closed for the next test.
        waitUntil([] { return !isFromTransfer() && !isToTransfer() && !ftdi.closingSwitch.load(); });
        std::vector<std::thread> delayed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delayed.swap(delayed_);
        }
        for (std::thread& t : delayed)
            t.join();
        ftdi.abortRequested.store(false);
        setOldMode();
        resetLibrary();
        ftdi.setText(ftdi.linkName, "");
        ftdi.newLink.store(false);
        ftdi.maxPacketSize.store(0);
        setTimeScale(0);
    }

    // A reply travels in the framing the library reads while it waits: the
    // framing of the command (the mode flag changes only after the answer).
    static bool replyNewMode(const Sent& s) { return s.newMode; }

    void rule(Rule r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rule_ = std::move(r);
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

    size_t countSent(unsigned char code) const
    {
        size_t n = 0;
        for (const Sent& s : sent())
            n += s.code == code ? 1 : 0;
        return n;
    }

    // Opens the fake device and answers one identification.
    void identify(bool newLink, int maxPacket = 64)
    {
        char name[64];
        int length = 0;
        ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
        const Rule previous = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return rule_;
        }();
        rule([newLink, maxPacket](const Sent& s) -> std::vector<Bytes> {
            const std::string text = newLink ? "KAVLO,1.6,4711," + std::to_string(maxPacket) : "KAVLO V1.6 4711";
            Bytes content{static_cast<unsigned char>(newLink ? 0x21 : 0x01)};
            content.insert(content.end(), text.begin(), text.end());
            content.push_back(0);
            if ((newLink && s.code == 0x21) || (!newLink && s.code == 0x01))
                return {content};
            return {};
        });
        // A late frame of the previous test may have left the event signalled.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ftdi.dataEvent->reset();
        // Answered at once: the full time-out costs nothing and survives a
        // slow sanitizer build.
        setTimeScale(1);
        const bool answered = (newLink ? sendNewLink() : sendLink()) == 1;
        setTimeScale(kScale);
        ASSERT_TRUE(answered);
        rule(previous);
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }

    // Polls in real time until `condition` holds, a minute at most: the scale
    // may be anything, and a busy machine may be slow.
    static bool waitUntil(const std::function<bool()>& condition)
    {
        for (int i = 0; i < 60000 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    }

    // Runs `step` on a thread of its own once the upload's write preparation
    // waits for the ready answer; joined at the end of the scope.
    class WhilePreparing {
    public:
        explicit WhilePreparing(std::function<void()> step)
            : thread_([step] {
                  waitUntil([] { return ftdi.preparing.load(); });
                  step();
              })
        {
        }
        ~WhilePreparing() { thread_.join(); }
        WhilePreparing(const WhilePreparing&) = delete;
        WhilePreparing& operator=(const WhilePreparing&) = delete;

    private:
        std::thread thread_;
    };

    // Waits for the running transfer to end and returns its end text.
    std::string waitForEnd()
    {
        // Bounded in real time: the scale may be anything.
        for (int i = 0; i < 60000 && (isFromTransfer() || isToTransfer()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(isFromTransfer() || isToTransfer()) << "the transfer did not end";
        const std::string end = ftdi.textOf(ftdi.lastError);
        // A closing switch to the old mode may still be under way.
        for (int i = 0; i < 60000 && ftdi.closingSwitch.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return end;
    }

    FakeDriver* driver_ = nullptr;
    mutable std::mutex mutex_;
    Rule rule_;
    std::vector<Sent> sent_;
    std::vector<std::thread> delayed_;
};

}  // namespace tessavo::testing
