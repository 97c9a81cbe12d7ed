// An instance that is being destroyed does not wait out a write preparation:
// the preparation ends with the first wait after exitRequested is set. Its
// own program, because the request also ends the instance's receive thread.
#include "core/clock.h"
#include "core/ftdi.h"
#include "protocol_support.h"
#include "usb/fake_driver.h"

#include <gtest/gtest.h>

#include <thread>

using namespace protocol_test;

namespace {

TEST(Preparation, EndsWhenTheInstanceIsToBeDestroyed)
{
    LogDir logs;
    auto fake = std::make_unique<tessavo::FakeDriver>();
    tessavo::FakeDriver* driver = fake.get();
    tessavo::setDriver(std::move(fake));
    // Each of the preparation's waits lasts a second.
    tessavo::setTimeScale(0.5);

    auto instance = std::make_unique<FTDI>();
    FTDI& f = *instance;
    f.EnableLog(logs.path().c_str());
    driver->onWrite([&](const Bytes& written) {
        if (written != sent({0x02, 0x29}))
            return;
        driver->deliver(frame({0x2A}));
        for (int i = 0; i < 20000 && f.lastResponse.load() != 0x2A; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    char name[64];
    int length = 0;
    ASSERT_TRUE(f.initUsbSerial(name, sizeof name, &length));

    std::thread destroyer([&f] {
        for (int i = 0; i < 200000 && !f.preparing.load(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        f.exitRequested.store(true);
    });
    int buffer = 0;
    int transfer = 0;
    EXPECT_FALSE(f.sendWritePrepare(buffer, transfer));
    destroyer.join();
    EXPECT_FALSE(f.preparing.load());
    EXPECT_EQ(logs.count("waiting for PREPARE... "), 0u);
    EXPECT_EQ(logs.count("   ... FAIL    buffLen = 0 transferLen = 0"), 1u);
    instance.reset();
    tessavo::setTimeScale(0);
}

}  // namespace
