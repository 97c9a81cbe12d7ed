// The library frame seen from the host: getters, bad arguments, reset, the
// instance's lifetime.
#include "core/globals.h"
#include "tessavo/communication.h"
#include "usb/fake_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row of the copy rule: a text, the capacity the caller claims, the return value, and the
// exact bytes that must land in the buffer.
struct GetterCase {
    const char* text;
    int capacity;
    int result;
    const char* written;  // bytes expected at the start of the buffer
    int writtenCount;
};

class StringGetters : public ::testing::TestWithParam<GetterCase> {};

TEST_P(StringGetters, CopyAtMostCapacityBytes)
{
    const GetterCase& c = GetParam();
    using Getter = int (*)(char*, int);
    // Pairs each exported getter with the field of the global instance it reads, so every row runs
    // against all four and they cannot drift apart.
    struct Named {
        Getter get;
        std::string* field;
    };
    const Named getters[] = {{getLinkName, &ftdi.linkName},
                             {getLinkVersion, &ftdi.linkVersion},
                             {getLinkSerial, &ftdi.linkSerial},
                             {getLastError, &ftdi.lastError}};
    for (const Named& g : getters) {
        ftdi.setText(*g.field, c.text);
        char buffer[16];
        // The filler makes an overrun visible: after "ABC" with capacity 100, bytes 0 to 3 hold
        // the text and its zero byte, and byte 4 must still be 'x'. The claimed capacity may
        // exceed the real 16 bytes because the texts are short.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(g.get(buffer, c.capacity), c.result);
        EXPECT_EQ(std::memcmp(buffer, c.written, static_cast<size_t>(c.writtenCount)), 0);
        EXPECT_EQ(buffer[c.writtenCount], 'x') << "wrote past the copy";
        // The instance is global, so the field is emptied again for whatever runs next in this
        // process.
        ftdi.setText(*g.field, "");
    }
}

// The result is the smaller of the capacity and the text length plus one, with a negative capacity
// counted as zero. "ABC" needs 4 bytes: capacity 3 gives 3 and no zero byte, capacity -7 gives 0,
// and an empty text still copies its zero byte and returns 1.
INSTANTIATE_TEST_SUITE_P(Rule, StringGetters,
                         ::testing::Values(GetterCase{"ABC", 100, 4, "ABC\0", 4},
                                           GetterCase{"ABC", 4, 4, "ABC\0", 4},
                                           GetterCase{"ABC", 3, 3, "ABC", 3},
                                           GetterCase{"ABC", 1, 1, "A", 1},
                                           GetterCase{"ABC", 0, 0, "", 0},
                                           GetterCase{"ABC", -7, 0, "", 0},
                                           GetterCase{"", 5, 1, "\0", 1}));

TEST(StringGetters, NullBufferIsAnEmptyCopy)
{
    ftdi.setText(ftdi.linkName, "ABC");
    EXPECT_EQ(getLinkName(nullptr, 10), 0);
    ftdi.setText(ftdi.linkName, "");
}

// Reads the global objects as they stand, so it holds only while nothing run earlier in the same
// process has changed them.
TEST(Exports, FreshInstanceAnswersItsInitialValues)
{
    EXPECT_EQ(isInitialized(), 0);
    EXPECT_EQ(isFromTransfer(), 0);
    EXPECT_EQ(isToTransfer(), 0);
    EXPECT_EQ(isAbort(), 0);
    EXPECT_EQ(getKavloVersion(), 0);
    EXPECT_EQ(getLastPage(), 0);
    EXPECT_EQ(getKavDataLength(), getTransferDataLength());
    EXPECT_EQ(ftdi.speed.load(), 57600);
    EXPECT_EQ(ftdi.deviceIndex.load(), -1);
    EXPECT_EQ(ftdi.lastResponse.load(), 255);
    EXPECT_EQ(ftdi.dbStatus.load(), 100);
    EXPECT_TRUE(pocatek.load());
    EXPECT_EQ(wIndex.load(), 0);
    EXPECT_NE(ghWriteEvent, nullptr);
    EXPECT_FALSE(writeLg.load());
    EXPECT_FALSE(writeLog.load());
}

TEST(Exports, SetOldModeOnlyClearsTheFlag)
{
    ftdi.newMode.store(true);
    tessavo::setDriver(std::make_unique<tessavo::FakeDriver>());
    // setDriver takes ownership of the fake, so it is fetched back through driver() to inspect the
    // frames it recorded.
    auto* fake = dynamic_cast<tessavo::FakeDriver*>(&tessavo::driver());
    ASSERT_NE(fake, nullptr);
    // Saved beforehand, so the comparison does not depend on which speed an earlier test left
    // behind.
    const int speed = ftdi.speed.load();
    setOldMode();
    EXPECT_EQ(isNewMode(), 0);
    EXPECT_EQ(ftdi.speed.load(), speed);
    EXPECT_TRUE(fake->frames().empty()) << "the instrument must not be told";
}

TEST(Exports, ResetWithoutDeviceOnlyClearsState)
{
    auto fake = std::make_unique<tessavo::FakeDriver>();
    // The raw pointer is taken before the move empties fake. It stays usable because the driver
    // now owns the object.
    tessavo::FakeDriver* record = fake.get();
    tessavo::setDriver(std::move(fake));
    // The index and the flag claim a device, but this test stores no handle. The reset must clear
    // both without a single driver call.
    ftdi.deviceIndex.store(0);
    ftdi.initialized.store(true);
    resetLibrary();
    EXPECT_EQ(ftdi.deviceIndex.load(), -1);
    EXPECT_EQ(isInitialized(), 0);
    EXPECT_TRUE(record->calls().empty());
}

TEST(Exports, ResetClosesAnOpenDevice)
{
    auto fake = std::make_unique<tessavo::FakeDriver>();
    tessavo::FakeDriver* record = fake.get();
    tessavo::setDriver(std::move(fake));
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(record->open(0, &handle), FT_OK);
    // Drops the open just made from the record, so the comparison below sees only what
    // resetLibrary calls.
    record->clearRecord();
    ftdi.usbHandle.store(handle);
    resetLibrary();
    EXPECT_EQ(ftdi.usbHandle.load(), nullptr);
    EXPECT_FALSE(record->isOpen());
    // The whole list is compared: the device is reset while its handle is still open, then closed,
    // and any further call fails the test.
    const std::vector<std::string> expected = {"ResetDevice", "Close"};
    EXPECT_EQ(record->calls(), expected);
}

TEST(Exports, BadArgumentsAreNotACrash)
{
    // No device: nothing opens, so no receive thread outlives the test.
    auto fake = std::make_unique<tessavo::FakeDriver>();
    fake->setDevices({});
    tessavo::setDriver(std::move(fake));
    // Zero or a negative result is accepted here; the point is that a null buffer with a negative
    // size is refused.
    EXPECT_LE(getKavloData(nullptr, -1), 0);
    EXPECT_LE(setKavloData(nullptr, -1), 0);
    enableLogs(nullptr);
    EXPECT_FALSE(ftdi.logEnabled.load());
    int length = 7;
    char name[4];
    // Each call is wrong in its own way: first a null name with a negative size, then a negative
    // size with no place for the length.
    initUsbSerial(nullptr, -3, &length);
    initUsbSerial(name, -1, nullptr);
    resetLibrary();
}

TEST(Instance, DestroyingAnUnusedInstanceTouchesNoDevice)
{
    auto fake = std::make_unique<tessavo::FakeDriver>();
    // Kept to read the record after the inner scope has destroyed the instance, so calls from its
    // constructor or its destructor would both show.
    tessavo::FakeDriver* record = fake.get();
    tessavo::setDriver(std::move(fake));
    { auto instance = std::make_unique<FTDI>(); }
    EXPECT_TRUE(record->calls().empty());
}

struct TrimCase {
    const char* in;
    const char* out;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

// TrimString edits its argument in place, so the text is first copied out of the constant table.
TEST_P(Trim, RemovesOnlySpacesAtTheEnds)
{
    std::string text = GetParam().in;
    FTDI::TrimString(text);
    EXPECT_EQ(text, GetParam().out);
}

// Only the space character counts: " \t " loses its outer spaces and keeps the tab, and line
// breaks at the ends stay. A text of spaces alone becomes empty.
INSTANTIATE_TEST_SUITE_P(Cases, Trim,
                         ::testing::Values(TrimCase{"  AB CD  ", "AB CD"}, TrimCase{"    ", ""}, TrimCase{"", ""},
                                           TrimCase{" \t ", "\t"}, TrimCase{"\n x \n", "\n x \n"},
                                           TrimCase{"x", "x"}));

}  // namespace
