// A session's life as a host lives it: open, download, open again, download,
// reset, open, upload, lose the device in the middle of a transfer, open
// again, download; in both generations, in-process and over a
// pseudo-terminal. No reconnect may make the downloads slower: each one
// after a reconnect waits out no more idle receive waits than the first.
#include "session_support.h"

namespace tessavo::simtest {
namespace {

// Idle waits that the phase of the procedures' own pauses against the
// receive thread's 100 ms waits may add to a download (one per pause).
constexpr uint64_t kPhaseSlack = 4;

struct Measured {
    std::string end;
    uint64_t idleWaits = 0;
    size_t requests = 0;  // requests for the next block or frame
};

struct LifeCase {
    Way way;
    bool newGeneration;
};

void PrintTo(const LifeCase& c, std::ostream* os)
{
    *os << nameOf(c.way) << (c.newGeneration ? "_new" : "_old");
}

class Lifecycle : public Session, public ::testing::WithParamInterface<LifeCase> {
protected:
    // The receive thread waits 20 ms of real time for a signal: far longer
    // than the emulator takes to answer, also in the sanitizer builds.
    Lifecycle() : Session(0.2) {}

    int nextCode() const { return GetParam().newGeneration ? 0x25 : 0x05; }

    Measured measuredDownload()
    {
        Measured m;
        const size_t before = count(nextCode());
        const uint64_t waits = ftdi.receiveIdleWaits.load();
        EXPECT_EQ(startTransferFromKavlo(), 1);
        m.end = waitForEnd();
        m.idleWaits = ftdi.receiveIdleWaits.load() - waits;
        m.requests = count(nextCode()) - before;
        return m;
    }

    void openAndIdentify()
    {
        ASSERT_TRUE(open());
        ASSERT_TRUE(identify(GetParam().newGeneration));
    }

    void expectNoSlowerThan(const Measured& first, const Measured& later, const char* after)
    {
        EXPECT_EQ(later.end, "OK") << after;
        EXPECT_EQ(later.requests, first.requests) << after;
        EXPECT_LE(later.idleWaits, first.idleWaits + kPhaseSlack)
            << after << ": " << later.idleWaits << " idle waits against " << first.idleWaits << " for "
            << later.requests << " requests";
    }
};

TEST_P(Lifecycle, ReconnectsKeepTheSpeedAndTheInstrument)
{
    const LifeCase& c = GetParam();
    const std::string options = c.newGeneration ? "gen=new,chunk=40,prepare=500" : "gen=old";
    const Bytes database = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");

    freshReceiveThread();
    attach(c.way, options);
    ASSERT_TRUE(identify(c.newGeneration));
    const Measured first = measuredDownload();
    ASSERT_EQ(first.end, "OK");
    ASSERT_EQ(downloaded(), database);
    // Without the driver's signal every request would cost a wait of its own.
    ASSERT_GT(first.requests, 5 * kPhaseSlack);

    // A host that opens again while the device is open.
    openAndIdentify();
    expectNoSlowerThan(first, measuredDownload(), "a second initUsbSerial");
    EXPECT_EQ(downloaded(), database);

    resetLibrary();
    EXPECT_TRUE(instrumentInOldMode());
    openAndIdentify();
    EXPECT_EQ(upload(database), "OK");
    resetLibrary();
    EXPECT_TRUE(instrumentInOldMode());

    // The device goes away in the middle of a download, at its fifth data
    // request: in-process the link is lost, on a pseudo-terminal the
    // terminal goes away.
    attach(c.way, options + (c.newGeneration ? ",fault=unplug@0x25#5" : ",fault=unplug@0x05#5"));
    ASSERT_TRUE(identify(c.newGeneration));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: USB not initialized error");
    EXPECT_EQ(isInitialized(), 0);
    // The instrument is plugged in again: a fresh one on a new terminal.
    if (c.way == Way::Pty)
        attach(c.way, options, false);

    openAndIdentify();
    expectNoSlowerThan(first, measuredDownload(), "a lost device");
    EXPECT_EQ(downloaded(), database);
    resetLibrary();
    EXPECT_TRUE(instrumentInOldMode());
}

INSTANTIATE_TEST_SUITE_P(Ways, Lifecycle,
                         ::testing::Values(LifeCase{Way::InProcess, false}, LifeCase{Way::InProcess, true},
                                           LifeCase{Way::Pty, false}, LifeCase{Way::Pty, true}),
                         [](const auto& info) {
                             return std::string(nameOf(info.param.way)) + (info.param.newGeneration ? "_new" : "_old");
                         });

}  // namespace
}  // namespace tessavo::simtest
