// The end of a new-mode transfer as a host meets it: the end text is there,
// and the host closes the library, or sends its next command, at once. The
// closing switch back to the old mode completes first, however the transfer
// ended. And a host that closes the port, resets or unloads while the
// transfer runs ends it as an abort does before the port closes.
#include "scripted_instrument.h"

#include "core/ftdi.h"

#include <memory>
#include <ostream>

namespace tessavo::testing {
namespace {

// A new-mode instrument for both directions.
struct Script {
    int frames = 40;           // data frames of a download
    int abortAt = -1;          // the instrument answers this data request with 0x28
    int silentFrom = -1;       // data requests (or data frames written) from this one on get no answer
    int refuseAt = -1;         // 0xEE to this data frame of an upload
    int slowMs = 0;            // real time the instrument takes for each data exchange
};

Rule newModeRule(Script script)
{
    auto requests = std::make_shared<std::atomic<int>>(0);
    auto written = std::make_shared<std::atomic<int>>(0);
    const Rule standard = standardAnswers({0x24, 0x81, 0x82, 0x28, 0x29, 0x26});
    return [script, requests, written, standard](const Sent& s) -> std::vector<Bytes> {
        if (script.slowMs > 0 && (s.code == 0x25 || s.code == 0x27 || s.code == 0x2C))
            std::this_thread::sleep_for(std::chrono::milliseconds(script.slowMs));
        switch (s.code) {
        case 0x25:
        case 0x27: {
            const int n = s.code == 0x25 ? (*requests)++ : *requests - 1;
            if (script.silentFrom >= 0 && n >= script.silentFrom)
                return {};
            if (n == script.abortAt)
                return {{0x28}};
            if (n < script.frames)
                return {{0x25, static_cast<unsigned char>(n), 1, 2, 3}};
            return {{0x26}};
        }
        case 0x2C: {
            const int n = (*written)++;
            if (script.silentFrom >= 0 && n >= script.silentFrom)
                return {};
            if (n == script.refuseAt)
                return {{0xEE}};
            return {{0x2C}};
        }
        default:
            return standard(s);
        }
    };
}

struct EndCase {
    const char* what;
    bool upload;
    Script script;
    bool userAbort;
    const char* end;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.what;
}

// The new identification's answer.
Bytes newLinkAnswer()
{
    const std::string text = "KAVLO,1.6,4711,64";
    Bytes content{0x21};
    content.insert(content.end(), text.begin(), text.end());
    content.push_back(0);
    return content;
}

// `rule`, and the new identification answered too.
Rule answeringIdentification(Rule rule)
{
    return [rule](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x21)
            return {newLinkAnswer()};
        return rule(s);
    };
}

// The switches back sent after the transfer's last frame of the database
// protocol: its closing switch. (An upload whose data frame went unconfirmed
// has switched back before each new start too.)
long closingSwitches(const std::vector<Sent>& all)
{
    const auto last = std::find_if(all.rbegin(), all.rend(), [](const Sent& s) {
        return s.code == 0x25 || s.code == 0x27 || s.code == 0x2C || s.code == 0x26 || s.code == 0x28;
    });
    return std::count_if(all.rbegin(), last, [](const Sent& s) { return s.code == 0x82; });
}

class SessionEnd : public ScriptedInstrument, public ::testing::WithParamInterface<EndCase> {
protected:
    // Starts the case's transfer against its instrument (which answers the
    // new identification too), and asks for the abort when the case does.
    void runToTheEndText()
    {
        const EndCase& c = GetParam();
        identify(true, 64);
        Rule instrument = answeringIdentification(newModeRule(c.script));
        if (c.userAbort) {
            // The host asks for the abort while the third data exchange is
            // under way, before its answer comes.
            const unsigned char code = c.upload ? 0x2C : 0x25;
            auto seen = std::make_shared<int>(0);  // rules run under the fixture's lock
            instrument = [instrument, code, seen](const Sent& s) {
                if (s.code == code && ++*seen == 3)
                    setAbort();
                return instrument(s);
            };
        }
        rule(instrument);
        if (c.upload) {
            Bytes data(54 * 40, 0x33);
            ASSERT_EQ(setKavloData(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
            ASSERT_EQ(startTransferToKavlo(), 1);
        } else {
            ASSERT_EQ(startTransferFromKavlo(), 1);
        }
        waitUntil([] { return isFromTransfer() == 0 && isToTransfer() == 0; });
    }
};

TEST_P(SessionEnd, ResetRightAfterTheEndTextWaitsForTheSwitchBack)
{
    const EndCase& c = GetParam();
    runToTheEndText();
    // What a host does next: it closes the library.
    resetLibrary();
    EXPECT_EQ(ftdi.textOf(ftdi.lastError), c.end);
    EXPECT_EQ(closingSwitches(sent()), 1) << "the instrument received the switch back";
    // The reset drops the reply afterwards; what was delivered was read.
    EXPECT_EQ(driver_->pendingChunks(), 0u) << "and its answer came before the device was closed";
    EXPECT_EQ(isNewMode(), 0);
    EXPECT_EQ(ftdi.speed.load(), 57600);
    EXPECT_FALSE(ftdi.closingSwitch.load());
}

// The header allows commands once isFromTransfer reads 0: the next command
// goes out after the switch back, in the old framing, and gets its own answer.
TEST_P(SessionEnd, CommandRightAfterTheEndTextWaitsForTheSwitchBack)
{
    const EndCase& c = GetParam();
    runToTheEndText();
    EXPECT_EQ(sendNewLink(), 1) << "the command took another answer than its own";
    EXPECT_EQ(ftdi.textOf(ftdi.lastError), c.end);
    const std::vector<Sent> all = sent();
    const auto switchBack = std::find_if(all.begin(), all.end(), [](const Sent& s) { return s.code == 0x82; });
    const auto command = std::find_if(all.begin(), all.end(), [](const Sent& s) { return s.code == 0x21; });
    ASSERT_NE(switchBack, all.end());
    ASSERT_NE(command, all.end());
    EXPECT_LT(switchBack, command) << "the switch back went out before the command";
    EXPECT_FALSE(command->newMode) << "the command went out in the old framing";
    EXPECT_EQ(closingSwitches(all), 1);
    EXPECT_EQ(ftdi.speed.load(), 57600);
    EXPECT_EQ(sendNewDbStatus(), 90);
}

Script slow()
{
    Script s;
    s.frames = 100000;
    s.slowMs = 2;
    return s;
}

Script abortingAt(int n)
{
    Script s;
    s.abortAt = n;
    return s;
}

Script silentFrom(int n)
{
    Script s;
    s.silentFrom = n;
    return s;
}

Script refusingAt(int n)
{
    Script s;
    s.refuseAt = n;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, SessionEnd,
    ::testing::Values(EndCase{"download_ok", false, Script{}, false, "OK"},
                      EndCase{"download_aborted_by_the_user", false, slow(), true, "OK - Transfer ABORT requested."},
                      EndCase{"download_aborted_by_the_instrument", false, abortingAt(5), false,
                              "OK - Transfer ABORTED"},
                      EndCase{"download_retries_exhausted", false, silentFrom(3), false, "ERR: Resend DATA timeout"},
                      EndCase{"upload_ok", true, Script{}, false, "OK"},
                      EndCase{"upload_aborted_by_the_user", true, slow(), true, "OK - Transfer ABORT requested"},
                      EndCase{"upload_refused_by_the_instrument", true, refusingAt(4), false, "Error from KAVLO!"},
                      EndCase{"upload_retries_exhausted", true, silentFrom(3), false, "ERR: Write DATA timeout"}),
    [](const auto& info) { return std::string(info.param.what); });

// The host closes the port in the middle of the data frames.
struct CloseCase {
    const char* what;
    bool upload;
    bool reopen;  // initUsbSerial, else resetLibrary
};

void PrintTo(const CloseCase& c, std::ostream* os)
{
    *os << c.what;
}

class ClosingMidTransfer : public ScriptedInstrument, public ::testing::WithParamInterface<CloseCase> {
};

TEST_P(ClosingMidTransfer, EndsTheTransferAsAnAbortThenCloses)
{
    const CloseCase& c = GetParam();
    identify(true, 64);
    rule(answeringIdentification(newModeRule(slow())));
    if (c.upload) {
        Bytes data(54 * 20000, 0x33);
        ASSERT_EQ(setKavloData(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        ASSERT_EQ(startTransferToKavlo(), 1);
    } else {
        ASSERT_EQ(startTransferFromKavlo(), 1);
    }
    const unsigned char data = c.upload ? 0x2C : 0x25;
    for (int i = 0; i < 60000 && countSent(data) < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(countSent(data), 5u);

    if (c.reopen) {
        char name[64];
        int length = 0;
        EXPECT_EQ(initUsbSerial(name, sizeof name, &length), 1);
    } else {
        resetLibrary();
    }
    EXPECT_EQ(isFromTransfer() + isToTransfer(), 0);
    EXPECT_EQ(ftdi.textOf(ftdi.lastError), c.upload ? "OK - Transfer ABORT requested" : "OK - Transfer ABORT requested.");
    const std::vector<Sent> all = sent();
    const auto abort = std::find_if(all.begin(), all.end(), [](const Sent& s) { return s.code == 0x28; });
    const auto switchBack = std::find_if(all.begin(), all.end(), [](const Sent& s) { return s.code == 0x82; });
    ASSERT_NE(abort, all.end()) << "the instrument was told to abort";
    ASSERT_NE(switchBack, all.end()) << "and switched back";
    EXPECT_LT(abort, switchBack);
    EXPECT_EQ(driver_->pendingChunks(), 0u) << "the switch was answered before the port closed";
    EXPECT_EQ(isNewMode(), 0);

    // The instrument is reachable afterwards, in the old framing.
    if (!c.reopen) {
        char name[64];
        int length = 0;
        ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
    }
    EXPECT_EQ(sendNewLink(), 1);
    EXPECT_FALSE(sent().back().newMode);
}

INSTANTIATE_TEST_SUITE_P(EveryClose, ClosingMidTransfer,
                         ::testing::Values(CloseCase{"reset_during_download", false, false},
                                           CloseCase{"reopen_during_download", false, true},
                                           CloseCase{"reset_during_upload", true, false},
                                           CloseCase{"reopen_during_upload", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// The library's unload: the destructor of an instance whose download has just
// ended lets the closing switch finish before it stops the threads and closes
// the device.
class Unload : public ::testing::Test {
protected:
    void SetUp() override
    {
        setTimeScale(testScale(0.05));
        auto fake = std::make_unique<FakeDriver>();
        driver = fake.get();
        setDriver(std::move(fake));
    }
    void TearDown() override { setTimeScale(0); }

    FakeDriver* driver = nullptr;
};

TEST_F(Unload, DestructorRightAfterTheEndTextWaitsForTheSwitchBack)
{
    auto instance = std::make_unique<FTDI>();
    FTDI* f = instance.get();
    const Rule answer = newModeRule(Script{});
    std::atomic<bool> switchBackWritten{false};
    driver->onWrite([&, f](const Bytes& written) {
        const Sent s = parse(written, f->newMode.load());
        std::vector<Bytes> replies;
        if (s.code == 0x21) {
            const std::string text = "KAVLO,2.1,4711,64";
            Bytes content{0x21};
            content.insert(content.end(), text.begin(), text.end());
            replies.push_back(content);
        } else {
            replies = answer(s);
        }
        if (s.code == 0x82 && s.newMode)
            switchBackWritten.store(true);
        if (!replies.empty())
            driver->deliver(frame(s.newMode, replies[0]));
    });
    char name[64];
    int length = 0;
    ASSERT_TRUE(f->initUsbSerial(name, sizeof name, &length));
    ASSERT_TRUE(f->sendNewLink());
    ASSERT_TRUE(f->startTransferFromKavlo());
    for (int i = 0; i < 60000 && f->isFromTransfer(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(f->textOf(f->lastError), "OK");
    instance.reset();
    driver->onWrite(nullptr);

    EXPECT_TRUE(switchBackWritten.load());
    // The closing switch may be done before the destructor begins or not: in
    // the whole session's record, read back from the close, the switch back's
    // change of speed comes after the last write.
    const std::vector<std::string> calls = driver->calls();
    const auto close = std::find(calls.rbegin(), calls.rend(), "Close");
    ASSERT_NE(close, calls.rend());
    const auto baud = std::find(close, calls.rend(), "SetBaudRate 57600");
    const auto write =
        std::find_if(close, calls.rend(), [](const std::string& call) { return call.rfind("Write ", 0) == 0; });
    ASSERT_NE(write, calls.rend());
    EXPECT_LT(baud, write) << "the switch back to 57600 baud came before the device was closed";
    EXPECT_FALSE(driver->isOpen());
}

// An unload (or a process's exit) in the download's first exchange: the
// download ends as an abort does, with the instrument's answers still read,
// instead of waiting out its time-outs with the receive thread stopped.
TEST_F(Unload, DestructorDuringTheFirstExchangeEndsTheDownloadAsAnAbort)
{
    auto instance = std::make_unique<FTDI>();
    FTDI* f = instance.get();
    const Rule answer = newModeRule(Script{});
    std::mutex lock;
    std::vector<Sent> written;
    std::atomic<bool> statusAsked{false};
    std::atomic<bool> destroying{false};
    driver->onWrite([&, f](const Bytes& frameBytes) {
        const Sent s = parse(frameBytes, f->newMode.load());
        {
            std::lock_guard<std::mutex> guard(lock);
            written.push_back(s);
        }
        std::vector<Bytes> replies = s.code == 0x21 ? std::vector<Bytes>{newLinkAnswer()} : answer(s);
        if (s.code == 0x24) {
            // The answer is on its way while the host unloads.
            statusAsked.store(true);
            for (int i = 0; i < 5000 && !destroying.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!replies.empty())
            driver->deliver(frame(s.newMode, replies[0]));
    });
    char name[64];
    int length = 0;
    ASSERT_TRUE(f->initUsbSerial(name, sizeof name, &length));
    ASSERT_TRUE(f->sendNewLink());
    ASSERT_TRUE(f->startTransferFromKavlo());
    for (int i = 0; i < 60000 && !statusAsked.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(statusAsked.load());
    destroying.store(true);
    instance.reset();
    driver->onWrite(nullptr);

    std::vector<unsigned char> codes;
    for (const Sent& s : written)
        codes.push_back(s.code);
    const auto at = [&codes](unsigned char code) { return std::find(codes.begin(), codes.end(), code); };
    ASSERT_NE(at(0x28), codes.end()) << "the instrument was told to abort";
    ASSERT_NE(at(0x82), codes.end()) << "and switched back";
    EXPECT_LT(at(0x28), at(0x82));
    EXPECT_EQ(at(0x27), codes.end()) << "no request waited out its time-out";
    const std::vector<std::string> calls = driver->calls();
    const auto fast = std::find(calls.begin(), calls.end(), "SetBaudRate 115200");
    ASSERT_NE(fast, calls.end());
    const auto back = std::find(fast, calls.end(), "SetBaudRate 57600");
    EXPECT_LT(back, std::find(fast, calls.end(), "Close")) << "back at 57600 baud before the device was closed";
    EXPECT_FALSE(driver->isOpen());
}

}  // namespace
}  // namespace tessavo::testing
