// The database commands on the wire: the framing around both mode switches,
// the status, the data stream, abort, end of data, data frames and the write
// preparation with its long wait.
#include "wire_support.h"

#include <atomic>
#include <functional>
#include <thread>

using namespace protocol_test;

namespace {


// Adds the database fields of the shared ftdi object to the wire fixture. That object outlives
// each test, so what a test sets here has to be put back in TearDown.
class Db : public Wire {
protected:
    // Everything the data decoder consults is set together: buffer, capacity and the download
    // flag, with the count and overflow mark cleared.
    void downloadBuffer(int capacity)
    {
        ftdi.dataBuffer = std::make_unique<unsigned char[]>(static_cast<size_t>(capacity));
        ftdi.dataCapacity.store(capacity);
        ftdi.dataIsDownload.store(true);
        ftdi.dataReceived.store(0);
        ftdi.dataLength.store(capacity);
        ftdi.dataOverflow.store(false);
    }
    void TearDown() override
    {
        Wire::TearDown();
        ftdi.dataBuffer.reset();
        ftdi.dataCapacity.store(0);
        ftdi.dataIsDownload.store(false);
        ftdi.dataReceived.store(0);
        ftdi.dataLength.store(0);
        ftdi.maxPacketSize.store(0);
        // 100 is also what a failed status request stores, as the Status cases below show.
        ftdi.dbStatus.store(100);
    }
    // One such line is logged for each wait that ran out, so the count tells whether a preparation
    // ended by an event (0) or by giving up (200).
    size_t waitingLines() const { return logs.count("waiting for PREPARE... "); }
};

Bytes dataContent(size_t count, unsigned char first)
{
    Bytes out{0x25};
    for (size_t i = 0; i < count; ++i)
        out.push_back(static_cast<unsigned char>(first + i));
    return out;
}

// A whole download conversation: the status and the switch travel in the old
// framing, the data requests and the switch back in the new one, and the
// instrument's answers follow the same change, the answer to each switch
// still in the framing of its request.
TEST_F(Db, TheFramingChangesWithTheSwitches)
{
    downloadBuffer(1000);
    // Counts the data requests answered so far. A lambda's captured copies are const, so the
    // counter sits behind a pointer, which also keeps it alive as long as the rule.
    auto next = std::make_shared<int>(0);
    // The rule compares whole written frames, length field and checksum included. A request in the
    // wrong framing matches no branch and gets no answer, so the command fails instead of passing
    // unnoticed.
    rule([next](const Bytes& w) -> Answer {
        if (w == sent({0x02, 0x24}))
            return {{{{0x24, 90}}}, 0x24};
        if (w == sent({0x02, 0x81}))
            return {{{{0x81}}}, 0x81};
        // The length 0x00, 0x02 counts the code and the checksum, not itself.
        if (w == sent({0x00, 0x02, 0x25})) {
            const int n = (*next)++;
            const size_t sizes[] = {100, 100, 37};
            if (n < 3) {
                // The first read brings one byte of the length field only.
                return {{{dataContent(sizes[n], static_cast<unsigned char>(100 * n)), true, {1, 40}}}, 0x25};
            }
            // From the fourth request on the instrument reports the end of data, 0x26, in place of
            // another data frame.
            return {{{{0x26}, true, {1}}}, 0x26};
        }
        if (w == sent({0x00, 0x02, 0x82}))
            return {{{{0x82}, true}}, 0x82};
        if (w == sent({0x02, 0x01}))
            return {{{content(0x01, "AB12 V1.6 1")}}, 0x01};
        return {};
    });

    EXPECT_EQ(sendNewDbStatus(), 90);
    EXPECT_EQ(ftdi.dbStatus.load(), 90);
    EXPECT_EQ(sendSwitchModeNew(), 1);
    EXPECT_EQ(isNewMode(), 1);
    EXPECT_EQ(fake_->baudRate(), 115200u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ftdi.sendGetDbData(), 0x25) << i;
    EXPECT_EQ(ftdi.sendGetDbData(), 0x26);
    EXPECT_EQ(getKavDataLength(), 237);
    EXPECT_EQ(ftdi.dataReceived.load(), 237);
    for (int i = 0; i < 237; ++i)
        ASSERT_EQ(ftdi.dataBuffer[i], i) << i;
    // The stream was shorter than the buffer, so nothing may be marked as lost.
    EXPECT_FALSE(ftdi.dataOverflow.load());
    EXPECT_EQ(sendSwitchModeOld(), 1);
    EXPECT_EQ(isNewMode(), 0);
    EXPECT_EQ(fake_->baudRate(), 57600u);
    EXPECT_EQ(sendLink(), 1);

    std::vector<Bytes> expected = {sent({0x02, 0x24}), sent({0x02, 0x81})};
    // Three requests brought data and the fourth the end. The checksum is spelled out here: 0x02 +
    // 0x25 + 0xD9 = 0x100, so the bytes of a frame add up to zero modulo 256.
    for (int i = 0; i < 4; ++i)
        expected.push_back({0x00, 0x02, 0x25, 0xD9});
    expected.push_back(sent({0x00, 0x02, 0x82}));
    expected.push_back(sent({0x02, 0x01}));
    EXPECT_EQ(frames(), expected);
    const auto texts = logs.protocolTexts();
    const std::vector<std::string> switches = {"      ... OK", "Switch to OLD mode...", "      ... OK"};
    std::vector<std::string> seen;
    // Only the two texts of interest are kept, in order, so other log lines between the switches
    // do not matter.
    for (const auto& t : texts)
        if (t == "      ... OK" || t == "Switch to OLD mode...")
            seen.push_back(t);
    EXPECT_EQ(seen, switches);
}

// An answer in the framing of the other mode is not a frame the library
// accepts: the framing follows the switch at once in both directions.
TEST_F(Db, AnswersInTheOldFramingAreRefusedInTheNewMode)
{
    // The mode flag is set directly, so no switch command appears on the wire. The -1 passed with
    // an answer stands for one that is not accepted as a frame, as in the silent case of Status.
    ftdi.newMode.store(true);
    always({{{0x28}, false}}, -1);
    EXPECT_FALSE(ftdi.sendAbortData());
    always({{{0x28}, true}}, 0x28);
    EXPECT_TRUE(ftdi.sendAbortData());
    ftdi.newMode.store(false);
    always({{content(0x01, "AB12 V1.6 1"), true}}, -1);
    EXPECT_EQ(sendLink(), 0);
}

TEST_F(Db, AnUnansweredSwitchToTheNewModeChangesNothing)
{
    // No rule is installed, so the request meets silence. Mode and speed may change only after the
    // answer; otherwise the host would talk at a speed the instrument has not taken up.
    EXPECT_EQ(sendSwitchModeNew(), 0);
    EXPECT_EQ(isNewMode(), 0);
    EXPECT_EQ(ftdi.speed.load(), 57600);
    for (const std::string& call : fake_->calls())
        EXPECT_EQ(call.find("SetBaudRate"), std::string::npos) << call;
    EXPECT_EQ(logs.count("      ... FAIL"), 1u);
}

TEST_F(Db, TheSwitchBackReturnsToTheOldModeEvenUnanswered)
{
    always({{{0x81}}}, 0x81);
    ASSERT_EQ(sendSwitchModeNew(), 1);
    // Removing the rule silences the instrument after the first switch succeeded.
    rule(nullptr);
    EXPECT_EQ(sendSwitchModeOld(), 0);
    // The result is 0, yet mode and speed are back to old. A caller therefore cannot read a failed
    // switch back as still being in the new mode, which is the opposite of a failed switch to it.
    EXPECT_EQ(isNewMode(), 0);
    EXPECT_EQ(ftdi.speed.load(), 57600);
    EXPECT_EQ(fake_->baudRate(), 57600u);
    const std::vector<std::string> tail = {"Switch to OLD mode...", "      ... FAIL"};
    const auto texts = logs.protocolTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()), tail);
}

// The expectation is threefold: the code the answer decodes as, the value the command returns, and
// the value left in dbStatus. The last two part ways on failure.
struct StatusCase {
    const char* label;
    std::vector<Reply> answer;
    int decodedAs;
    int result;
    int dbStatus;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

class Status : public Db, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, IsTheStatusByteOrMinusOne)
{
    const StatusCase& c = GetParam();
    // 7 is neither an expected result nor the failure value, so a status left unwritten would
    // show.
    ftdi.dbStatus.store(7);
    always(c.answer, c.decodedAs);
    EXPECT_EQ(sendNewDbStatus(), c.result);
    EXPECT_EQ(ftdi.dbStatus.load(), c.dbStatus);
    // 0x02 + 0x24 + 0xDA = 0x100, the checksum rule in the one-byte framing.
    EXPECT_EQ(frames(), (std::vector<Bytes>{{0x02, 0x24, 0xDA}}));
}

// On failure the command returns -1 but stores 100, the same number a genuine answer of 100
// stores. Only the return value tells the two apart.
INSTANTIATE_TEST_SUITE_P(Answers, Status,
                         ::testing::Values(StatusCase{"status", {{{0x24, 37}}}, 0x24, 37, 37},
                                           StatusCase{"empty", {{{0x24, 100}}}, 0x24, 100, 100},
                                           StatusCase{"zero", {{{0x24, 0}}}, 0x24, 0, 0},
                                           StatusCase{"without the status byte", {{{0x24}}}, 255, -1, 100},
                                           StatusCase{"another code", {{{0x82}}}, 0x82, -1, 100},
                                           StatusCase{"no answer", {}, -1, -1, 100}));

// The command is wrapped to return int, so those returning a code and those returning a bool share
// one table. The bytes to send are given without checksum.
struct NewModeCase {
    const char* label;
    std::function<int()> command;
    Bytes sends;
    Bytes answer;  // empty: silence
    int result;
};

void PrintTo(const NewModeCase& c, std::ostream* os) { *os << c.label; }

class NewModeCommands : public Db, public ::testing::WithParamInterface<NewModeCase> {};

TEST_P(NewModeCommands, SendTwoByteLengthsAndJudgeTheAnswer)
{
    const NewModeCase& c = GetParam();
    ftdi.newMode.store(true);
    // A pending abort must not keep these commands off the wire; the abort command itself has to
    // go out in that state.
    ftdi.abortRequested.store(true);
    // An empty answer installs no rule and so means silence; the check also guards the access to
    // the first byte.
    if (!c.answer.empty())
        always({{c.answer, true}}, c.answer[0]);
    EXPECT_EQ(c.command(), c.result);
    EXPECT_EQ(frames(), std::vector<Bytes>{sent(c.sends)});
}

// The data and resend commands pass on the code of the answer, or 255 for silence. The end and
// abort commands are true only for their own code, so 0xEE to an end of data counts as refusal.
INSTANTIATE_TEST_SUITE_P(
    Commands, NewModeCommands,
    ::testing::Values(
        NewModeCase{"resend", [] { return ftdi.sendResendDbData(); }, {0x00, 0x02, 0x27}, {0x26}, 0x26},
        NewModeCase{"data aborted by the instrument", [] { return ftdi.sendGetDbData(); }, {0x00, 0x02, 0x25}, {0x28}, 0x28},
        NewModeCase{"data unanswered", [] { return ftdi.sendGetDbData(); }, {0x00, 0x02, 0x25}, {}, 255},
        NewModeCase{"end of data", [] { return int(ftdi.sendEndData()); }, {0x00, 0x02, 0x26}, {0x26}, 1},
        NewModeCase{"end of data refused", [] { return int(ftdi.sendEndData()); }, {0x00, 0x02, 0x26}, {0xEE}, 0},
        NewModeCase{"abort", [] { return int(ftdi.sendAbortData()); }, {0x00, 0x02, 0x28}, {0x28}, 1},
        NewModeCase{"abort unanswered", [] { return int(ftdi.sendAbortData()); }, {0x00, 0x02, 0x28}, {}, 0}));

TEST_F(Db, AnAbortCountsAsAnsweredEitherWay)
{
    ftdi.newMode.store(true);
    ftdi.abortRequested.store(true);
    // Nothing answers, so the command fails, but the request flag is cleared all the same; left
    // set, it would also end whatever checks it next.
    EXPECT_FALSE(ftdi.sendAbortData());
    EXPECT_EQ(isAbort(), 0);
    EXPECT_EQ(logs.count("SendAbort FAILED !"), 1u);
    ftdi.abortRequested.store(true);
    always({{{0x28}, true}}, 0x28);
    EXPECT_TRUE(ftdi.sendAbortData());
    EXPECT_EQ(isAbort(), 0);
    // Still 1: the log accumulates over the test, so this shows the answered abort added no
    // failure line.
    EXPECT_EQ(logs.count("SendAbort FAILED !"), 1u);
}

// The first frame fills bytes 0 to 99 and the second has room for 50 of its 100, so index 149
// holds that frame's value 49. The mark survives the end of data, which is when a caller can judge
// the download.
TEST_F(Db, ADataStreamLongerThanTheBufferIsCutAndMarked)
{
    ftdi.newMode.store(true);
    downloadBuffer(150);
    always({{dataContent(100, 0), true}}, 0x25);
    EXPECT_EQ(ftdi.sendGetDbData(), 0x25);
    EXPECT_EQ(ftdi.sendGetDbData(), 0x25);
    always({{{0x26}, true}}, 0x26);
    EXPECT_EQ(ftdi.sendGetDbData(), 0x26);
    EXPECT_EQ(getKavDataLength(), 150);
    EXPECT_EQ(ftdi.dataBuffer[149], 49);
    EXPECT_TRUE(ftdi.dataOverflow.load());
}

TEST_F(Db, AWriteFrameCarriesTheBufferBytes)
{
    ftdi.newMode.store(true);
    ftdi.dataBuffer = std::make_unique<unsigned char[]>(60);
    ftdi.dataCapacity.store(60);
    for (int i = 0; i < 60; ++i)
        ftdi.dataBuffer[i] = static_cast<unsigned char>(0xC0 + i);
    always({{{0x2C}, true}}, 0x2C);

    EXPECT_EQ(ftdi.sendWriteData(0, 54), 0x2C);
    // After an accepted frame the position is the offset of its last byte: 0 + 54 - 1 = 53, then
    // 54 + 6 - 1 = 59.
    EXPECT_EQ(getLastPage(), 53);
    EXPECT_EQ(ftdi.sendWriteData(54, 6), 0x2C);
    EXPECT_EQ(getLastPage(), 59);

    // The length field covers code and checksum as well as the data: 54 + 2 = 0x38, and 6 + 2 =
    // 0x08 for the shorter frame.
    Bytes first = {0x00, 0x38, 0x2C};
    for (int i = 0; i < 54; ++i)
        first.push_back(static_cast<unsigned char>(0xC0 + i));
    Bytes second = {0x00, 0x08, 0x2C};
    for (int i = 54; i < 60; ++i)
        second.push_back(static_cast<unsigned char>(0xC0 + i));
    EXPECT_EQ(frames(), (std::vector<Bytes>{sent(first), sent(second)}));
    const std::vector<std::string> log = {"sendWriteData: 0 --- 53", "  ... OK", "sendWriteData: 54 --- 59", "  ... OK"};
    EXPECT_EQ(logs.protocolTexts(), log);
}

TEST_F(Db, AnUnansweredWriteFrameLeavesThePosition)
{
    ftdi.newMode.store(true);
    ftdi.dataBuffer = std::make_unique<unsigned char[]>(10);
    ftdi.dataCapacity.store(10);
    // An accepted frame would move the position to 5 + 5 - 1 = 9; the refused one must leave 4,
    // and its code 0xEE is handed back to the caller.
    ftdi.lastPage.store(4);
    always({{{0xEE}, true}}, 0xEE);
    EXPECT_EQ(ftdi.sendWriteData(5, 5), 0xEE);
    EXPECT_EQ(getLastPage(), 4);
    EXPECT_EQ(logs.count("  ... FAIL"), 1u);
}

TEST_F(Db, AWriteFrameNeverReadsOutsideTheBuffer)
{
    ftdi.newMode.store(true);
    ftdi.dataBuffer = std::make_unique<unsigned char[]>(10);
    ftdi.dataCapacity.store(10);
    always({{{0x2C}, true}}, 0x2C);
    // In turn: one byte past the end, a negative offset, a negative count, a start past the end
    // even with nothing to send, a sum that overflows int, and a count larger than both the buffer
    // and a two-byte length. Each must give 255 with nothing sent.
    const std::pair<int, int> outside[] = {{5, 6}, {-1, 2}, {0, -1}, {11, 0}, {2147483647, 1}, {0, 70000}};
    for (const auto& [offset, count] : outside)
        EXPECT_EQ(ftdi.sendWriteData(offset, count), 255) << offset << " " << count;
    EXPECT_TRUE(frames().empty());
    // An offset equal to the capacity is allowed when the count is 0; the frame then carries only
    // code and checksum.
    EXPECT_EQ(ftdi.sendWriteData(10, 0), 0x2C);
    EXPECT_EQ(frames(), std::vector<Bytes>{sent({0x00, 0x02, 0x2C})});
    // The capacity still says 10, so the missing buffer has to be noticed by itself.
    ftdi.dataBuffer.reset();
    EXPECT_EQ(ftdi.sendWriteData(0, 1), 255);
}

struct PacketCase {
    int maxPacketSize;
    int transferLength;
};

class PrepareLengths : public Db, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(PrepareLengths, TransferLengthIsThePacketLessTen)
{
    ftdi.maxPacketSize.store(GetParam().maxPacketSize);
    // The presets of -1 show that both outputs are written even though the unanswered preparation
    // returns false. The FF in the log is the 255 of an unanswered command.
    int buffer = -1;
    int transfer = -1;
    EXPECT_FALSE(ftdi.sendWritePrepare(buffer, transfer));
    EXPECT_EQ(buffer, 0);
    EXPECT_EQ(transfer, GetParam().transferLength);
    const std::vector<std::string> log = {"SendWritePrepare ...", "ERR: FF ..."};
    EXPECT_EQ(logs.protocolTexts(), log);
    EXPECT_EQ(frames(), std::vector<Bytes>{sent({0x02, 0x29})});
}

// Ten is subtracted only from packets larger than ten: 64 gives 54 and 11 gives 1. From 10
// downwards the value passes unchanged, so 10 gives 10, not 0, and a negative one stays negative.
INSTANTIATE_TEST_SUITE_P(Packets, PrepareLengths,
                         ::testing::Values(PacketCase{64, 54}, PacketCase{11, 1}, PacketCase{10, 10}, PacketCase{8, 8},
                                           PacketCase{0, 0}, PacketCase{-5, -5}));

TEST_F(Db, APreparationNotAcceptedFailsAtOnce)
{
    // 0x2B is the code that ends the wait successfully, but as the first answer, where 0x2A is
    // needed, it is a refusal.
    always({{{0x2B}}}, 0x2B);
    int buffer = 0;
    int transfer = 0;
    EXPECT_FALSE(ftdi.sendWritePrepare(buffer, transfer));
    EXPECT_FALSE(ftdi.preparing.load());
    EXPECT_EQ(logs.count("ERR: 2B ..."), 1u);
}

// An instrument that is ready at once: the ready answer is decoded before
// the sender reads the accept (the write returns only then). It is ready,
// without a wait.
TEST_F(Db, AReadyAnswerThatOvertakesTheAcceptIsReady)
{
    ftdi.maxPacketSize.store(64);
    always({{{0x2A}}, {{0x2B}}}, 0x2B);
    int buffer = 0;
    int transfer = 0;
    EXPECT_TRUE(ftdi.sendWritePrepare(buffer, transfer));
    EXPECT_FALSE(ftdi.preparing.load());
    EXPECT_EQ(waitingLines(), 0u);
    EXPECT_EQ(logs.count("   ... OK    buffLen = 0 transferLen = 54"), 1u);
}

TEST_F(Db, ThePreparationEndsWhenTheInstrumentIsReady)
{
    ftdi.maxPacketSize.store(64);
    ftdi.dataBuffer = std::make_unique<unsigned char[]>(1234);
    ftdi.dataCapacity.store(1234);
    ftdi.dataLength.store(1234);
    always({{{0x2A}}}, 0x2A);
    int buffer = 0;
    int transfer = 0;
    bool ready = false;
    {
        // The ready frame arrives in pieces, so the wait has to outlast an incomplete frame. The
        // braces end the helper's life before the results are checked.
        WhilePreparing instrument([this] { fake_->deliver(frame({0x2B}), {1, 1}); });
        ready = ftdi.sendWritePrepare(buffer, transfer);
    }
    EXPECT_TRUE(ready);
    EXPECT_FALSE(ftdi.preparing.load());
    // The buffer length comes from dataLength, the transfer length from the packet size: 64 - 10 =
    // 54.
    EXPECT_EQ(buffer, 1234);
    EXPECT_EQ(transfer, 54);
    EXPECT_EQ(frames(), std::vector<Bytes>{sent({0x02, 0x29})});
    EXPECT_EQ(logs.count("   ... OK    buffLen = 1234 transferLen = 54"), 1u);
}

TEST_F(Db, AnyOtherFrameEndsThePreparationAsAFailure)
{
    ftdi.maxPacketSize.store(64);
    always({{{0x2A}}}, 0x2A);
    int buffer = 0;
    int transfer = 0;
    bool ready = true;
    // At this scale a wait of 2 seconds lasts one, ample time for the foreign frame to arrive
    // within the first. The zero waiting lines below then prove the frame, not a time-out, ended
    // it.
    tessavo::setTimeScale(0.5);
    {
        WhilePreparing instrument([this] { fake_->deliver(frame({0xEE})); });
        ready = ftdi.sendWritePrepare(buffer, transfer);
    }
    EXPECT_FALSE(ready);
    EXPECT_EQ(waitingLines(), 0u);
    EXPECT_EQ(logs.count("   ... FAIL    buffLen = 0 transferLen = 54"), 1u);
}

// Bytes of a frame that began after the accepting answer are dropped when
// the wait begins: the ready answer is read as a frame of its own.
TEST_F(Db, APartFrameBeforeTheWaitDoesNotSpoilTheReadyAnswer)
{
    fake_->onWrite([this](const Bytes& written) {
        if (written != sent({0x02, 0x29}))
            return;
        fake_->deliver(frame({0x2A}));
        // The part frame may follow only once the accepting answer has been decoded. Both polls
        // stop after 20000 rounds of at least 100 microseconds, so a fault fails the test after
        // some seconds instead of hanging it.
        for (int i = 0; i < 20000 && ftdi.lastResponse.load() != 0x2A; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        fake_->deliver({0x05, 0x01});  // a frame of five bytes, one of them in
        for (int i = 0; i < 20000 && (fake_->pendingChunks() > 0 || pocatek.load()); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    int buffer = 0;
    int transfer = 0;
    bool ready = false;
    {
        // Were the two stray bytes kept, this frame would be taken for the rest of the five-byte
        // one and the wait would miss it.
        WhilePreparing instrument([this] { fake_->deliver(frame({0x2B})); });
        ready = ftdi.sendWritePrepare(buffer, transfer);
    }
    EXPECT_TRUE(ready);
}

// 200 waits of 2 seconds, scaled down to milliseconds once the wait begins.
TEST_F(Db, ASilentPreparationGivesUpAfterTwoHundredWaits)
{
    always({{{0x2A}}}, 0x2A);
    int buffer = 0;
    int transfer = 0;
    bool ready = true;
    {
        // The scale drops only during the wait, so the request and its accepting answer keep their
        // normal time. The 200 waits then take about 200 * 2 s * 0.001 = 0.4 seconds.
        WhilePreparing faster([] { tessavo::setTimeScale(0.001); });
        ready = ftdi.sendWritePrepare(buffer, transfer);
    }
    EXPECT_FALSE(ready);
    EXPECT_EQ(waitingLines(), 200u);
    const auto texts = logs.protocolTexts();
    EXPECT_EQ(texts.back(), "   ... FAIL    buffLen = 0 transferLen = 0");
}

// Each wait lasts a second here: the abort, set at once, ends the first one.
TEST_F(Db, AnAbortRequestEndsThePreparation)
{
    always({{{0x2A}}}, 0x2A);
    int buffer = 0;
    int transfer = 0;
    bool ready = true;
    tessavo::setTimeScale(0.5);
    {
        WhilePreparing host([] { setAbort(); });
        ready = ftdi.sendWritePrepare(buffer, transfer);
    }
    EXPECT_FALSE(ready);
    EXPECT_FALSE(ftdi.preparing.load());
    // No wait ran out, so the abort was noticed inside the first one, not at its end.
    EXPECT_EQ(waitingLines(), 0u);
    EXPECT_EQ(logs.count("   ... FAIL    buffLen = 0 transferLen = 0"), 1u);
}

}  // namespace
