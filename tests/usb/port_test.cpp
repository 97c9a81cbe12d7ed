// Finding, opening and configuring the port, speed changes, the liveness
// probe and the link drop, on the scripted fake driver.
#include "link_fixture.h"

#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using linktest::LinkTest;
using Op = tessavo::FakeDriver::Op;

using PortTest = LinkTest;

// Exercises FTDI's port handling through what reaches the FakeDriver. A test scripts the device
// list or a refusal with failNext, calls the instance, and then compares the recorded driver
// calls, the instance's atomics and the log lines. clearRecord separates the calls of the set-up
// from those under test. Where the receive thread is involved, the test waits for its event or
// start line first, because the thread records these on its own time.
struct NoDeviceCase {
    const char* name;
    bool noDevices;
    Op failing;
};

class NoDevice : public LinkTest, public ::testing::WithParamInterface<NoDeviceCase> {};

TEST_P(NoDevice, InitFailsSilentlyAndKeepsInitialized)
{
    const NoDeviceCase& c = GetParam();
    // A row either has no device at all or has one refused driver call; the failing field is not
    // used in the first case.
    if (c.noDevices)
        fake->setDevices({});
    else
        fake->failNext(c.failing, FT_OTHER_ERROR);
    instance->initialized.store(true);  // "unchanged", whatever it was
    char name[16];
    std::memset(name, 'x', sizeof name);
    int length = 99;
    EXPECT_FALSE(instance->initUsbSerial(name, sizeof name, &length));
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(instance->initialized.load());
    EXPECT_EQ(instance->deviceIndex.load(), -1);
    // The search has to stop before any attempt to open, and the empty log below shows that it
    // says nothing about it.
    EXPECT_FALSE(hasCall("Open 0"));
    EXPECT_TRUE(log().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, NoDevice,
                         ::testing::Values(NoDeviceCase{"none attached", true, Op::ListCount},
                                           NoDeviceCase{"count refused", false, Op::ListCount},
                                           NoDeviceCase{"description refused", false, Op::ListDescription}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in the
                             // names of parameterized tests, so the spaces have to go.
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

struct CopyCase {
    std::string description;
    int capacity;
    int length;       // the length output
    int written;      // bytes written into the host's buffer, zero included
};

class DescriptionCopy : public LinkTest, public ::testing::WithParamInterface<CopyCase> {};

// The host's buffer never gets more than its capacity, however long the
// description; the zero comes only when it fits.
TEST_P(DescriptionCopy, AtMostCapacityBytes)
{
    const CopyCase& c = GetParam();
    fake->setDevices({c.description});
    char name[80];
    // Filled with a byte that none of the descriptions contains, so each byte the call did not
    // write can be recognized afterwards.
    std::memset(name, 'x', sizeof name);
    int length = -5;
    EXPECT_EQ(instance->getFirstUsb(name, c.capacity, &length), 0);
    EXPECT_EQ(length, c.length);
    // The description with its zero, cut to the bytes that fit. "Kavlo USB" has 9 characters: a
    // capacity of 10 takes all of them and the zero, 9 takes the text without a zero, and 4 takes
    // "Kavl".
    const std::string expected = (c.description + std::string(1, '\0')).substr(0, static_cast<size_t>(c.written));
    EXPECT_EQ(std::string(name, static_cast<size_t>(c.written)), expected);
    EXPECT_EQ(std::string(name + c.written, sizeof name - static_cast<size_t>(c.written)),
              std::string(sizeof name - static_cast<size_t>(c.written), 'x'))
        << "wrote past the copy";
}

// The rows sit on both sides of each limit: room to spare, an exact fit with the zero, an exact
// fit without it, a cut text, nothing at all, and a negative capacity that counts as zero.
INSTANTIATE_TEST_SUITE_P(Capacities, DescriptionCopy,
                         ::testing::Values(CopyCase{"Kavlo USB", 40, 9, 10}, CopyCase{"Kavlo USB", 10, 9, 10},
                                           CopyCase{"Kavlo USB", 9, 9, 9}, CopyCase{"Kavlo USB", 4, 4, 4},
                                           CopyCase{"Kavlo USB", 0, 0, 0}, CopyCase{"Kavlo USB", -3, 0, 0},
                                           CopyCase{std::string(63, 'D'), 8, 8, 8},
                                           CopyCase{std::string(63, 'D'), 64, 63, 64}));

TEST_F(PortTest, OpenAppliesTheSettingsInOrderAndStartsTheThread)
{
    char name[80] = {};
    int length = 0;
    ASSERT_TRUE(instance->initUsbSerial(name, sizeof name, &length));
    EXPECT_STREQ(name, "Kavlo USB");
    EXPECT_EQ(length, 9);
    // The last expected call is made by the receive thread, so comparing the list without this
    // wait could find it one entry short.
    ASSERT_TRUE(linktest::waitFor([this] { return hasCall("SetEventNotification 1"); }));
    const std::vector<std::string> expected = {
        "ListDevices number",       "ListDevices description 0", "Open 0",
        "ResetDevice",              "SetBaudRate 57600",         "SetDataCharacteristics 8 0 0",
        "SetFlowControl 0 0 0",     "SetLatencyTimer 2",         "Purge 3",
        "SetTimeouts 1000 1000",    "SetEventNotification 1"};
    EXPECT_EQ(fake->calls(), expected);
    EXPECT_TRUE(instance->initialized.load());
    EXPECT_EQ(instance->deviceIndex.load(), 0);
    EXPECT_TRUE(instance->readThread && instance->readThread->running());
    // The start line is waited for separately, since seeing the event registered does not mean
    // that the line is in the log yet.
    ASSERT_TRUE(linktest::waitFor([this] { return logHas("Thread for reading from USB started."); }));
    const std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Found USB: 'Kavlo USB'");
    EXPECT_EQ(lines[1], "open serial USB at speed: 57600 ");
}

TEST_F(PortTest, InitResetsModeAndSpeedFirst)
{
    // Values as a new-generation session would leave them. Init has to go back to the old mode and
    // 57600 before it opens, otherwise the port would be set to 115200.
    instance->newMode.store(true);
    instance->newLink.store(true);
    instance->speed.store(115200);
    startLink();
    EXPECT_FALSE(instance->newMode.load());
    EXPECT_FALSE(instance->newLink.load());
    EXPECT_EQ(instance->speed.load(), 57600);
    EXPECT_EQ(fake->baudRate(), 57600u);
}

TEST_F(PortTest, OpenSerialRaisesLowSpeedsTo57600)
{
    // 57599 and 57600 stand on the two sides of the floor; a speed above it is used as asked.
    const std::pair<int, int> speeds[] = {{9600, 57600}, {57599, 57600}, {57600, 57600}, {115200, 115200}};
    for (const auto& [asked, used] : speeds) {
        fake->clearRecord();
        ASSERT_TRUE(instance->openSerial(0, asked));
        EXPECT_TRUE(hasCall("SetBaudRate " + std::to_string(used))) << asked;
        EXPECT_EQ(log().back(), "open serial USB at speed: " + std::to_string(used) + " ") << asked;
        EXPECT_TRUE(instance->initialized.load());
    }
}

// openSerial on a working port resets the device before it closes it. A second init, tested
// further down, begins with a bare Close instead, so the two ways of reopening are not
// interchangeable.
TEST_F(PortTest, OpenSerialResetsAndClosesAnOpenDeviceFirst)
{
    ASSERT_TRUE(instance->openSerial(0, 57600));
    fake->clearRecord();
    ASSERT_TRUE(instance->openSerial(0, 57600));
    const std::vector<std::string> calls = fake->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "ResetDevice");
    EXPECT_EQ(calls[1], "Close");
    EXPECT_EQ(calls[2], "Open 0");
}

TEST_F(PortTest, OpenRefused)
{
    fake->failNext(Op::Open, FT_DEVICE_NOT_OPENED);
    EXPECT_FALSE(init());
    EXPECT_FALSE(instance->initialized.load());
    // A refused open leaves no handle and no thread behind, unlike a refusal later in the
    // settings, where the device stays open.
    EXPECT_EQ(instance->usbHandle.load(), nullptr);
    const std::vector<std::string> expected = {"Found USB: 'Kavlo USB'", "Open USB failed 3",
                                               "Error - initUsbSerial: Not opened!"};
    EXPECT_EQ(log(), expected);
    EXPECT_FALSE(instance->readThread);
}

TEST_F(PortTest, TimeoutsRefusedLeaveTheDeviceOpenUntilTheNextInit)
{
    fake->failNext(Op::SetTimeouts, FT_OTHER_ERROR);
    EXPECT_FALSE(init());
    EXPECT_FALSE(instance->initialized.load());
    EXPECT_TRUE(fake->isOpen());
    // The handle has to survive the failure, because the next init needs it to close the device
    // before opening it again.
    EXPECT_NE(instance->usbHandle.load(), nullptr);
    const std::vector<std::string> expected = {"Found USB: 'Kavlo USB'", "Open failed : SetTimeouts",
                                               "Error - initUsbSerial: Not opened!"};
    EXPECT_EQ(log(), expected);

    // The next init closes it without a reset, then opens again.
    fake->clearRecord();
    EXPECT_TRUE(init());
    const std::vector<std::string> calls = fake->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "Close");
    EXPECT_TRUE(instance->initialized.load());
}

// The running thread is kept, and the new handle gets its event before the
// call returns: without it the thread would find every reply by its time-out.
TEST_F(PortTest, SecondInitReopensKeepsTheRunningThreadAndRegistersItsEvent)
{
    startLink();
    fake->clearRecord();
    EXPECT_TRUE(init());
    const std::vector<std::string> calls = fake->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "Close");
    // The search for the event starts at the reopening, so only a registration that follows the
    // new handle's Open counts.
    const auto opened = std::find(calls.begin(), calls.end(), "Open 0");
    ASSERT_NE(opened, calls.end());
    EXPECT_NE(std::find(opened, calls.end(), "SetEventNotification 1"), calls.end());
    EXPECT_TRUE(fake->notifies());
    EXPECT_EQ(log().back(), "WRITE thread is running ! Nothing to do.");
    EXPECT_EQ(logCount("Thread for reading from USB started."), 1);
}

// Each call returns with the thread started and registered, however quickly
// the next one follows: one thread, one start line, every handle notifying.
TEST_F(PortTest, QuickSuccessiveInitsFindTheThreadRunningAndRegistered)
{
    // Of the twenty calls the first starts the thread and the other nineteen find it running,
    // which gives the counts of 1 and 19 below.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(init()) << i;
        ASSERT_TRUE(fake->notifies()) << i;
        ASSERT_TRUE(instance->readThread->running()) << i;
    }
    EXPECT_EQ(logCount("Thread for reading from USB started."), 1);
    EXPECT_EQ(logCount("WRITE thread is running ! Nothing to do."), 19);
    EXPECT_FALSE(logHas("Error when setting FTDI EVENT"));
}

// A new handle that refuses the running thread's event fails the call and
// ends the thread instead of leaving it to poll; the next call starts a new one.
TEST_F(PortTest, RefusedRegistrationOfANewHandleEndsTheThread)
{
    startLink();
    // startLink has already waited for the first registration, so this refusal can only meet the
    // one for the new handle.
    fake->failNext(Op::SetEvent, FT_OTHER_ERROR);
    EXPECT_FALSE(init());
    EXPECT_EQ(log().back(), "Error when setting FTDI EVENT");
    EXPECT_FALSE(instance->readThread->running());
    EXPECT_FALSE(logHas("WRITE thread is running ! Nothing to do."));
    // The port itself opened properly, so initialized stays true although the call returned false;
    // the return value and this flag have to be looked at separately.
    EXPECT_TRUE(instance->initialized.load());
    EXPECT_TRUE(init());
    EXPECT_EQ(logCount("Thread for reading from USB started."), 2);
    EXPECT_TRUE(fake->notifies());
}

// Without an open port there is no handle to read from, so the call fails before it creates a
// thread object.
TEST_F(PortTest, CreateThreadsNeedsAnInitializedPort)
{
    EXPECT_FALSE(instance->createThreads());
    EXPECT_FALSE(instance->readThread);
}

// The system refuses the thread: the address space is too small for its stack.
// Run in a process of its own (a death test re-runs the program for it), where
// no thread ran before and the C library holds no spare stack.
TEST_F(PortTest, ThreadThatCannotStart)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve the address space themselves";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs only in the child process of the death test, since the lowered limit would otherwise
    // hit every later test in this program.
    const auto attempt = [this] {
        long pages = 0;
        // The first number in statm is the total size of the process in pages; multiplied by the
        // page size it is the address space in use.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // Leaves 4 MiB above the present size, enough for small allocations. With 10,000 pages of
        // 4,096 bytes the limit would be 40,960,000 + 4,194,304 bytes.
        const rlimit limit{size + (4u << 20), size + (4u << 20)};
        setrlimit(RLIMIT_AS, &limit);
        const bool started = init();
        std::ifstream in(dir.path() + "/comunication.log");
        std::stringstream text;
        text << in.rdbuf();
        // 11 is EAGAIN on Linux, the error pthread_create gives when the resources for a thread
        // are lacking.
        const bool logged =
            text.str().find("SCM:Error while creating WRITE thread dwError = 11\n") != std::string::npos;
        // _exit runs no destructors, so TempDir would not remove the child's directory and it is
        // done by hand, after the log has been read.
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        // initUsbSerial false while initialized stays true, and the line.
        _exit(!started && instance->initialized.load() && logged ? 0 : 1);
    };
    // The child reports its three conditions through the exit code alone; the empty pattern
    // accepts whatever it printed.
    EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(PortTest, SetSpeedWhileClosedOnlyRemembers)
{
    // False says that no port was set, yet the speed is stored. It does not last either: the init
    // below puts it back to 57600.
    EXPECT_FALSE(instance->setSpeed(115200));
    EXPECT_EQ(instance->speed.load(), 115200);
    EXPECT_TRUE(fake->calls().empty());
    startLink();
    EXPECT_EQ(instance->speed.load(), 57600);
}

TEST_F(PortTest, SetSpeedOnTheOpenPort)
{
    startLink();
    fake->clearRecord();
    EXPECT_TRUE(instance->setSpeed(115200));
    // The time-outs are set twice, before and after the purge. The test of refused speed changes
    // relies on this order to tell the two failures apart.
    const std::vector<std::string> expected = {"SetBaudRate 115200", "SetTimeouts 1000 1000", "Purge 3",
                                               "SetTimeouts 1000 1000"};
    EXPECT_EQ(fake->calls(), expected);
    EXPECT_EQ(instance->speed.load(), 115200);
    EXPECT_EQ(fake->baudRate(), 115200u);
    // No floor after the open.
    EXPECT_TRUE(instance->setSpeed(9600));
    EXPECT_EQ(fake->baudRate(), 9600u);
}

TEST_F(PortTest, SpeedChangeRefused)
{
    startLink();
    struct Row {
        int okBefore;  // time-out settings that pass before the refused one
        const char* line;
        bool purged;
    };
    for (const Row& row : {Row{0, "Speed change FAILED", false}, Row{1, "Cleanup after speed change FAILED", true}}) {
        fake->clearRecord();
        // Entries for one call are used up in order, so an FT_OK entry lets the first time-out
        // setting pass and the refusal meets the second. With okBefore at 0 the first is refused
        // and the purge is never reached.
        if (row.okBefore > 0)
            fake->failNext(Op::SetTimeouts, FT_OK, row.okBefore);
        fake->failNext(Op::SetTimeouts, FT_OTHER_ERROR);
        EXPECT_FALSE(instance->changeSpeed(115200)) << row.line;
        EXPECT_EQ(log().back(), row.line);
        EXPECT_EQ(hasCall("Purge 3"), row.purged) << row.line;
        // A failed speed change does not close the port; dropping the link is left to the caller.
        EXPECT_TRUE(fake->isOpen());
    }
}

TEST_F(PortTest, CheckUsbFunctionAsksTheDriver)
{
    EXPECT_FALSE(instance->CheckUsbFunction());
    startLink();
    const size_t lines = log().size();
    EXPECT_TRUE(instance->CheckUsbFunction());
    // Only one call is refused, so the probe succeeds again right after it: a failed probe changes
    // nothing in the instance and, as the line count shows, logs nothing.
    fake->failNext(Op::ModemStatus, FT_IO_ERROR);
    EXPECT_FALSE(instance->CheckUsbFunction());
    EXPECT_TRUE(instance->CheckUsbFunction());
    EXPECT_EQ(log().size(), lines);
}

TEST_F(PortTest, SetUsbErrorDropsTheLink)
{
    startLink();
    // All three differ from their values after an init, so each reset below, and the one value
    // that is kept, can be seen.
    instance->newMode.store(true);
    instance->newLink.store(true);
    instance->speed.store(115200);
    const size_t lines = log().size();
    instance->setUSBError();
    EXPECT_FALSE(instance->newLink.load());
    EXPECT_FALSE(instance->initialized.load());
    EXPECT_EQ(instance->usbHandle.load(), nullptr);
    EXPECT_EQ(instance->speed.load(), 57600);
    EXPECT_EQ(instance->deviceIndex.load(), -1);
    // The drop clears newLink but leaves newMode alone, so code that reconnects cannot take the
    // mode flag as a sign of a working link.
    EXPECT_TRUE(instance->newMode.load());
    EXPECT_FALSE(fake->isOpen());
    EXPECT_EQ(log().size(), lines);
    // The thread goes on polling the null handle.
    EXPECT_TRUE(instance->readThread->running());
}

}  // namespace
