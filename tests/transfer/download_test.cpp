// Downloads through the exported functions against a scripted instrument.
#include "scripted_instrument.h"

#include <algorithm>

namespace tessavo::testing {
namespace {

// Adds nothing to the base fixture; it only gives these tests their suite name.
class Download : public ScriptedInstrument {};

// Header 0x02, then the number with its high byte first, then 128 equal bytes, 131 in all.
// block(2, 0x12) is 02 00 02 followed by 128 times 0x12.
Bytes block(int number, unsigned char fill)
{
    Bytes b{0x02, static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number & 0xFF)};
    b.insert(b.end(), 128, fill);
    return b;
}

TEST_F(Download, StartIsRefusedUntilIdentifiedAndWhileBusy)
{
    EXPECT_EQ(startTransferFromKavlo(), 0) << "port closed";
    char name[64];
    int length = 0;
    ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
    EXPECT_EQ(startTransferFromKavlo(), 0) << "no identification yet";
    identify(false);
    // The flags are set by hand with no transfer running, and the first is cleared before the
    // second is set, so each refusal has a single cause.
    ftdi.toTransfer.store(true);
    EXPECT_EQ(startTransferFromKavlo(), 0) << "upload running";
    ftdi.toTransfer.store(false);
    ftdi.fromTransfer.store(true);
    EXPECT_EQ(startTransferFromKavlo(), 0) << "download running";
    ftdi.fromTransfer.store(false);
}

TEST_F(Download, OldSilenceAfterStartRepeatsSixTimesThenFails)
{
    identify(false);
    rule([](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x04)
            return {{0x04}};
        return {};
    });
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: Get PAGE timeout");
    EXPECT_EQ(countSent(0x05), 1u);
    EXPECT_EQ(countSent(0x06), 6u);
    // The thread ended; the next start creates a new one.
    EXPECT_TRUE(waitUntil([] { return !ftdi.fromThread->running(); }));
    const uint32_t before = ftdi.transferThreadId.load();
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_NE(ftdi.transferThreadId.load(), before);
    EXPECT_EQ(waitForEnd(), "ERR: Get PAGE timeout");
}

TEST_F(Download, OldNoStartAcknowledgement)
{
    identify(false);
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: sendStartTransfer()");
}

TEST_F(Download, OldBlocksAndProgressReportsUntilTheEnd)
{
    identify(false);
    std::atomic<int> next{0};
    rule([&next](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x04)
            return {{0x04}};
        if (s.code == 0x05) {
            // Request 0 gets block 0, request 1 the report, requests 2 and 3 their blocks, and
            // request 4 the end code 0x14. The report uses up number 1, so no block 1 is ever
            // sent.
            const int n = next++;
            if (n == 1)
                return {{0xA0, 0x00, 0x01}};  // a progress report counts like a page
            if (n < 4)
                return {block(n, static_cast<unsigned char>(0x10 + n))};
            return {{0x14}};
        }
        return {};
    });
    ASSERT_EQ(startTransferFromKavlo(), 1);
    // Blocks of filler hold no customer record: the decoder refuses them.
    EXPECT_EQ(waitForEnd(), "ERR: Conversion v1.6 error.");
    // Three blocks, one report and the end make five requests, and none had to be repeated.
    EXPECT_EQ(countSent(0x05), 5u);
    EXPECT_EQ(countSent(0x06), 0u);
    // Blocks 0, 2 and 3 landed in the page store as four pages each.
    ASSERT_EQ(ftdi.pages.size(), 12u);
    // Block n fills pages 4n to 4n+3 with 32 bytes each. Block 2 starts at page 8, and block 3
    // ends with byte 31 of page 15; pages 4 to 7 stay absent.
    EXPECT_EQ(ftdi.pages.at(8).data[0], 0x12);
    EXPECT_EQ(ftdi.pages.at(15).data[31], 0x13);
}

TEST_F(Download, OldAbortEndsTheProcedureAndTheThread)
{
    identify(false);
    rule([](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x04)
            return {{0x04}};
        if (s.code == 0x05) {
            sleepMs(50);
            return {block(0, 0)};
        }
        return {};
    });
    ASSERT_EQ(startTransferFromKavlo(), 1);
    ASSERT_TRUE(waitUntil([this] { return countSent(0x05) >= 2; }));
    setAbort();
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORTED");
    EXPECT_EQ(isAbort(), 1) << "the old procedure leaves the request set";
    // The next start clears it, so the abort does not end that transfer too.
    rule(standardAnswers({0x04, 0x05}));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(isAbort(), 0);
    EXPECT_NE(waitForEnd(), "OK - Transfer ABORTED");
}

// The new-mode instrument: status, switch, data frames, end, switch back.
struct StreamScript {
    // With 90 the transfer goes on to the mode switch and the data; the empty database test uses
    // 100, which ends it before the switch.
    int status = 90;
    std::vector<Bytes> frames;  // data contents (without the 0x25)
    bool answerAbort = true;
    // -1 turns this off. With 1, the first data request is answered, and everything from the
    // second on, resend requests included, gets nothing.
    int silentFrom = -1;  // data requests from this one on stay unanswered
};

// The script is copied, so later changes to it need a new rule. The counter sits behind a shared
// pointer because a Rule may be copied and all copies must advance the same stream; each call here
// starts again at frame 0.
Rule streamRule(StreamScript script)
{
    auto next = std::make_shared<std::atomic<int>>(0);
    const Rule standard = standardAnswers({0x81, 0x82});
    return [script, next, standard](const Sent& s) -> std::vector<Bytes> {
        switch (s.code) {
        case 0x24:
            return {{0x24, static_cast<unsigned char>(script.status)}};
        case 0x28:
            return script.answerAbort ? std::vector<Bytes>{{0x28}} : std::vector<Bytes>{};
        case 0x25:
        case 0x27: {
            // 0x25 moves on to the next frame, while 0x27 asks for the last one again. After the
            // first 0x25 the counter is 1, so a 0x27 yields frame 0 once more. A 0x27 relies on a
            // 0x25 having come before it.
            const int n = s.code == 0x25 ? (*next)++ : *next - 1;
            // Tested before the frames, so silence wins even where a frame is still available.
            if (script.silentFrom >= 0 && n >= script.silentFrom)
                return {};
            if (n < static_cast<int>(script.frames.size())) {
                Bytes content{0x25};
                content.insert(content.end(), script.frames[static_cast<size_t>(n)].begin(),
                               script.frames[static_cast<size_t>(n)].end());
                return {content};
            }
            return {{0x26}};
        }
        default:
            return standard(s);
        }
    };
}

// Consecutive values that wrap after 255. counting(37, 200) runs from 200 to 236.
Bytes counting(size_t n, unsigned char from)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(from + i);
    return b;
}

TEST_F(Download, NewStreamArrivesUnchangedAndTheModeSwitchesBack)
{
    identify(true);
    StreamScript script;
    script.frames = {counting(100, 0), counting(100, 100), counting(37, 200)};
    rule(streamRule(script));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    EXPECT_EQ(getKavDataLength(), 237);
    std::vector<unsigned char> data(237);
    ASSERT_EQ(getKavloData(data.data(), 237), 237);
    Bytes expected = counting(100, 0);
    for (const Bytes& part : {counting(100, 100), counting(37, 200)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(data, expected);
    // The end text is set before the closing switch; wait for it.
    EXPECT_TRUE(waitUntil([this] { return countSent(0x82) > 0 && isNewMode() == 0; }));
    EXPECT_EQ(ftdi.speed.load(), 57600);
    const auto all = sent();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0].code, 0x24);
    EXPECT_FALSE(all[0].newMode);
    EXPECT_EQ(all[1].code, 0x81);
    EXPECT_FALSE(all[1].newMode);
    EXPECT_EQ(all[2].code, 0x25);
    EXPECT_TRUE(all[2].newMode);
    EXPECT_EQ(all.back().code, 0x82);
    EXPECT_TRUE(all.back().newMode);
    EXPECT_TRUE(ftdi.fromThread->running()) << "an orderly end leaves the thread idle";
}

TEST_F(Download, NewEmptyDatabaseGivesTheZeroedBuffer)
{
    identify(true);
    StreamScript script;
    script.status = 100;
    rule(streamRule(script));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK - Empty DB");
    EXPECT_EQ(countSent(0x81), 0u);
    ASSERT_EQ(getKavDataLength(), 2100000);
    // Filled with 0xAA first, so the zeros found below must have come from the copy.
    std::vector<unsigned char> data(2100000, 0xAA);
    ASSERT_EQ(getKavloData(data.data(), 2100000), 2100000);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](unsigned char b) { return b == 0; }));
    std::vector<unsigned char> small(10);
    // A buffer too small for the data gets -1, not a shortened copy.
    EXPECT_EQ(getKavloData(small.data(), 10), -1);
}

TEST_F(Download, NewAbortIsAnsweredAndTheThreadStays)
{
    identify(true);
    StreamScript script;
    for (int i = 0; i < 100000; ++i)
        script.frames.push_back(counting(10, 0));
    rule(streamRule(script));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    ASSERT_TRUE(waitUntil([this] { return countSent(0x25) >= 3; }));
    setAbort();
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORT requested.");
    EXPECT_EQ(countSent(0x28), 1u);
    EXPECT_EQ(isAbort(), 0);
    EXPECT_TRUE(waitUntil([] { return isNewMode() == 0; }));
    const uint32_t thread = ftdi.transferThreadId.load();
    script.frames = {counting(5, 0)};
    rule(streamRule(script));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    EXPECT_EQ(ftdi.transferThreadId.load(), thread) << "the idle thread is reused";
}

TEST_F(Download, NewFailureTable)
{
    struct Case {
        const char* what;
        std::function<Rule()> script;
        const char* end;
    };
    const Case cases[] = {
        {"no status", [] { return Rule([](const Sent&) { return std::vector<Bytes>{}; }); }, "ERR: sendNewDbStatus()"},
        {"no switch", [] {
             StreamScript s;
             auto inner = streamRule(s);
             return Rule([inner](const Sent& x) { return x.code == 0x81 ? std::vector<Bytes>{} : inner(x); });
         },
         "ERR: Switch to NEW mode failed."},
        {"silent data", [] {
             StreamScript s;
             s.frames = {counting(4, 0)};
             s.silentFrom = 1;
             return streamRule(s);
         },
         "ERR: Resend DATA timeout"},
        {"instrument aborts", [] {
             StreamScript s;
             auto inner = streamRule(s);
             return Rule([inner](const Sent& x) {
                 return x.code == 0x25 ? std::vector<Bytes>{{0x28}} : inner(x);
             });
         },
         "OK - Transfer ABORTED"},
    };
    identify(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rule(c.script());
        ASSERT_EQ(startTransferFromKavlo(), 1);
        EXPECT_EQ(waitForEnd(), c.end);
        EXPECT_TRUE(waitUntil([] { return isNewMode() == 0 && !ftdi.closingSwitch.load(); }));
    }
    EXPECT_EQ(countSent(0x27), 6u) << "six resend requests before the time-out";
}

TEST_F(Download, NewStreamBeyondTheBufferFails)
{
    identify(true);
    StreamScript script;
    // 2,100,000 bytes fit; the last frame carries some more.
    for (int i = 0; i < 525; ++i)
        script.frames.push_back(Bytes(4000, static_cast<unsigned char>(i)));
    script.frames.push_back(Bytes(100, 0xEE));
    setTimeScale(0.001);
    rule(streamRule(script));
    ASSERT_EQ(startTransferFromKavlo(), 1);
    const std::string end = waitForEnd();
    EXPECT_EQ(end.rfind("ERR: ", 0), 0u) << end;
    // The count must not pass the capacity, even though the stream offered 2,100,100 bytes.
    EXPECT_LE(ftdi.dataReceived.load(), 2100000);
}

TEST_F(Download, OldLinkLostDuringThePages)
{
    identify(false);
    auto requests = std::make_shared<std::atomic<int>>(0);
    rule([this, requests](const Sent& s) -> std::vector<Bytes> {
        if (s.code == 0x04)
            return {{0x04}};
        // The first page arrives normally. The second request arms a failure for the driver's next
        // purge and stays unanswered, so the link breaks in the middle of the pages.
        if (s.code == 0x05 && ++*requests == 2) {
            driver_->failNext(FakeDriver::Op::Purge, FT_IO_ERROR, -1);
            return {};
        }
        return {block(0, 1)};
    });
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: USB not initialized error");
}

TEST_F(Download, LinkLostDuringTheStream)
{
    identify(true);
    StreamScript script;
    script.frames = {counting(4, 0)};
    auto inner = streamRule(script);
    auto requests = std::make_shared<std::atomic<int>>(0);
    rule([this, inner, requests](const Sent& s) -> std::vector<Bytes> {
        // The code is tested first, so the counter moves only for data requests and not for the
        // status or the switch. The first frame gets through before the link fails.
        if (s.code == 0x25 && ++*requests == 2) {
            driver_->failNext(FakeDriver::Op::Purge, FT_IO_ERROR, -1);
            return {};
        }
        return inner(s);
    });
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "ERR: USB not initialized error");
    // Losing the link must also leave the port uninitialized, not just end the transfer.
    EXPECT_EQ(isInitialized(), 0);
}

}  // namespace
}  // namespace tessavo::testing
