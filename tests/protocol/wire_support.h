// A fixture for the commands on the wire: the library's instance on the
// scripted fake driver with its receive thread running, an instrument rule
// that answers the frames written, and the log in a directory of its own.
#pragma once

#include "core/clock.h"
#include "core/globals.h"
#include "protocol_support.h"
#include "tessavo/communication.h"
#include "usb/fake_driver.h"
#include "tests/slowness.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace protocol_test {

// One reply of the instrument: its content, the framing it travels in, and
// how it is split into reads.
struct Reply {
    Bytes content;
    bool newMode = false;
    std::vector<size_t> chunks = {};
};

// The instrument's answer to a written frame (none: silence), and the value
// `lastResponse` takes once the library has decoded it (-1: do not wait for
// it, e.g. a reply that must be rejected).
struct Answer {
    std::vector<Reply> replies;
    int decodedAs = -1;
};

using Rule = std::function<Answer(const Bytes& written)>;

class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessavo::setTimeScale(tessavo::testScale(0.05));
        auto fake = std::make_unique<tessavo::FakeDriver>();
        fake_ = fake.get();
        tessavo::setDriver(std::move(fake));
        fake_->onWrite([this](const Bytes& written) { answer(written); });
        ftdi.EnableLog(logs.path().c_str());
        char name[64];
        int length = 0;
        ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
        ASSERT_EQ(ftdi.speed.load(), 57600);
        ftdi.dataEvent->reset();
        fake_->clearRecord();
        logs.mark();
    }

    void TearDown() override
    {
        rule(nullptr);
        setOldMode();
        resetLibrary();
        ftdi.EnableLog("");
        ftdi.abortRequested.store(false);
        ftdi.exitRequested.store(false);
        ftdi.lastPage.store(0);
        ftdi.pages.clear();
        ftdi.dataEvent->reset();
        tessavo::setTimeScale(0);
    }

    void rule(Rule r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rule_ = std::move(r);
    }

    // Answers every frame with the same replies.
    void always(std::vector<Reply> replies, int decodedAs)
    {
        rule([replies, decodedAs](const Bytes&) { return Answer{replies, decodedAs}; });
    }

    // The frames written since the test started.
    std::vector<Bytes> frames() const { return fake_->frames(); }

    // The reply is delivered while the frame is being written, and the write
    // returns once the library has decoded it: the exchange then finds its
    // signal, however short the time-outs are scaled.
    void answer(const Bytes& written)
    {
        Answer a;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (rule_)
                a = rule_(written);
        }
        for (const Reply& r : a.replies)
            fake_->deliver(frame(r.content, r.newMode), r.chunks);
        if (a.decodedAs < 0)
            return;
        for (int i = 0; i < 20000 && ftdi.lastResponse.load() != a.decodedAs; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    LogDir logs;
    tessavo::FakeDriver* fake_ = nullptr;
    std::mutex mutex_;
    Rule rule_;
};

}  // namespace protocol_test
