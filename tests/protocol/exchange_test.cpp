// The command exchange on the wire: identification of both generations in
// any split, no answer, a wrong answer, a stray frame, and which commands
// wait when nothing could be written.
#include "wire_support.h"

#include <functional>

using namespace protocol_test;

namespace {

// Runs commands on the shared ftdi object against a scripted wire and checks both what was sent
// and what was decoded. A rule maps the bytes written to an answer; the answer is delivered in
// chunks, decoded into ftdi's fields and signalled through dataEvent, and the command then turns
// the response code into its own result. Without a rule the wire stays silent. The closed-port
// tests use the same event as a probe, so it has to be set before the command runs and read right
// after it.
Bytes withZero(Bytes b)
{
    b.push_back(0);
    return b;
}

// The parentheses matter: they give n chunks of size 1, while braces would give the two chunks n
// and 1.
std::vector<size_t> bytewise(size_t n) { return std::vector<size_t>(n, 1); }

class Identification : public Wire, public ::testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(Identification, AnsweredInAnySplit)
{
    const Bytes oldAnswer = withZero(content(0x01, "AB12 V1.6 S/N 4711"));
    const Bytes newAnswer = withZero(content(0x21, "CD34,2.1,99,64"));
    const std::vector<size_t> chunks = GetParam().empty() ? bytewise(frame(oldAnswer).size()) : GetParam();
    // The lambda holds the answers and chunks by reference, so they must outlive both exchanges
    // below. Any other frame gets an empty Answer, which is silence.
    rule([&](const Bytes& written) {
        if (written == sent({0x02, 0x01}))
            return Answer{{{oldAnswer, false, chunks}}, 0x01};
        if (written == sent({0x02, 0x21}))
            return Answer{{{newAnswer, false, chunks}}, 0x21};
        return Answer{};
    });

    EXPECT_EQ(sendLink(), 1);
    char text[32];
    getLinkName(text, sizeof text);
    EXPECT_STREQ(text, "AB12");
    getLinkSerial(text, sizeof text);
    EXPECT_STREQ(text, "S/N 4711");
    // The version number is the whole part times ten: V1.6 gives 1, then 10, not 16. The 2.1 of
    // the second answer gives 20 in the same way.
    EXPECT_EQ(getKavloVersion(), 10);
    EXPECT_FALSE(ftdi.newLink.load());

    EXPECT_EQ(sendNewLink(), 1);
    getLinkVersion(text, sizeof text);
    EXPECT_STREQ(text, "2.1");
    EXPECT_EQ(getKavloVersion(), 20);
    EXPECT_EQ(ftdi.maxPacketSize.load(), 64);
    EXPECT_TRUE(ftdi.newLink.load());

    // Spelled out with the checksum instead of using sent(), which also feeds the rule. The bytes
    // of a frame add up to 0 modulo 256: 0x02 + 0x01 + 0xFD = 0x100, and 0x02 + 0x21 + 0xDD =
    // 0x100.
    const std::vector<Bytes> expected = {{0x02, 0x01, 0xFD}, {0x02, 0x21, 0xDD}};
    EXPECT_EQ(frames(), expected);
}

// Empty: one byte a read.
INSTANTIATE_TEST_SUITE_P(Splits, Identification,
                         ::testing::Values(std::vector<size_t>{100}, std::vector<size_t>{}, std::vector<size_t>{1},
                                           std::vector<size_t>{2, 7}, std::vector<size_t>{5, 5, 5, 1}));

TEST_F(Wire, UnansweredIdentificationKeepsTheFields)
{
    ftdi.setText(ftdi.linkName, "before");
    ftdi.kavloVersion.store(42);
    EXPECT_EQ(sendLink(), 0);
    EXPECT_EQ(sendNewLink(), 0);
    EXPECT_EQ(ftdi.textOf(ftdi.linkName), "before");
    EXPECT_EQ(getKavloVersion(), 42);
    EXPECT_EQ(frames().size(), 2u);
    // ftdi outlives this test, so the name planted above is taken out again for the tests that
    // follow.
    ftdi.setText(ftdi.linkName, "");
}

TEST_F(Wire, TheOtherGenerationsAnswerIsAFailure)
{
    // The decoder goes by the code in the answer, not by the command that is waiting. So sendLink
    // fails on 0x21, yet the fields and newLink already hold the new generation's values.
    always({{withZero(content(0x21, "CD34,2.1,99,64"))}}, 0x21);
    EXPECT_EQ(sendLink(), 0);
    EXPECT_TRUE(ftdi.newLink.load()) << "the answer was decoded all the same";
    always({{withZero(content(0x01, "AB12 V1.6 1"))}}, 0x01);
    EXPECT_EQ(sendNewLink(), 0);
    EXPECT_FALSE(ftdi.newLink.load());
}

// A frame that came while no command waited (a progress report nobody asked
// for, an answer that came after its command gave up) leaves nothing behind:
// the next command waits for its own answer, also after a reset and a reopen.
// The answers here come a moment after the send, so a signal left over would
// end the wait before them.
TEST_F(Wire, AStrayFrameNeverAnswersTheNextCommand)
{
    struct Case {
        const char* what;
        Bytes answer;
        std::function<int()> command;
        int result;
        bool reopen;  // resetLibrary and initUsbSerial between the stray frame and the command
    };
    const Case cases[] = {
        {"sendLink", withZero(content(0x01, "AB12 V1.6 4711")), [] { return sendLink(); }, 1, false},
        {"sendNewLink", withZero(content(0x21, "CD34,2.1,99,64")), [] { return sendNewLink(); }, 1, false},
        {"sendNewDbStatus", {0x24, 55}, [] { return sendNewDbStatus(); }, 55, false},
        {"reinitKavlo", {0xA3}, [] { return int(ftdi.reinitKavlo()); }, 1, false},
        {"sendNewLink after a reopen", withZero(content(0x21, "CD34,2.1,99,64")), [] { return sendNewLink(); }, 1,
         true},
        {"sendNewDbStatus after a reopen", {0x24, 55}, [] { return sendNewDbStatus(); }, 55, true},
    };
    std::vector<std::thread> late;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rule(nullptr);
        ftdi.lastResponse.store(0);
        fake_->deliver(frame({0xA0, 0x00, 0x05}));
        for (int i = 0; i < 20000 && ftdi.lastResponse.load() != 0xA0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_EQ(ftdi.lastResponse.load(), 0xA0) << "the stray frame was not received";
        if (c.reopen) {
            resetLibrary();
            EXPECT_EQ(ftdi.dataEvent->wait(0), tessavo::WaitResult::TimedOut) << "a reset leaves no signal";
            EXPECT_EQ(ftdi.lastResponse.load(), 255) << "nor a reply";
            char name[64];
            int length = 0;
            ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
            ftdi.lastResponse.store(0xA0);
            ftdi.dataEvent->set();
            ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
            EXPECT_EQ(ftdi.dataEvent->wait(0), tessavo::WaitResult::TimedOut) << "a reopen leaves no signal";
            EXPECT_EQ(ftdi.lastResponse.load(), 255) << "nor a reply";
            ftdi.dataEvent->set();  // what a stray frame would leave after the reopen
        }
        const Bytes answer = c.answer;
        rule([&late, answer, this](const Bytes&) {
            late.emplace_back([answer, this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                fake_->deliver(frame(answer));
            });
            return Answer{};
        });
        // Real time-outs: the answer comes long before them.
        tessavo::setTimeScale(1);
        EXPECT_EQ(c.command(), c.result);
        tessavo::setTimeScale(0.05);
        for (std::thread& t : late)
            t.join();
        late.clear();
    }
}

struct ClosedCase {
    const char* label;
    std::function<int()> command;
    bool waits;  // waits for an answer although nothing was written
    int result;
};

// Must stay in the namespace of ClosedCase, where googletest finds it by argument-dependent
// lookup; a failure then shows the label.
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.label; }

class PortClosed : public Wire, public ::testing::WithParamInterface<ClosedCase> {};

// Whether a command waited shows in the signal left before it: a wait takes
// it, a command that does not wait leaves it.
TEST_P(PortClosed, WaitsOnlyWhereTheCommandDoes)
{
    const ClosedCase& c = GetParam();
    resetLibrary();
    // Set before the command and not touched again until the check, so a missing signal can only
    // mean that the command waited.
    ftdi.dataEvent->set();
    EXPECT_EQ(c.command(), c.result);
    EXPECT_EQ(ftdi.dataEvent->wait(0), c.waits ? tessavo::WaitResult::TimedOut : tessavo::WaitResult::Signalled);
    EXPECT_TRUE(frames().empty());
    EXPECT_GE(logs.count("SendUSB : USB not connected, exit."), 1u);
}

// The failure value differs by command: 0 where the result is a yes or no, 255 where it is a
// response code, and -1 for sendNewDbStatus. Callers can't test them all alike.
INSTANTIATE_TEST_SUITE_P(
    Commands, PortClosed,
    ::testing::Values(ClosedCase{"sendLink", [] { return sendLink(); }, false, 0},
                      ClosedCase{"sendNewLink", [] { return sendNewLink(); }, true, 0},
                      ClosedCase{"sendStartTransfer", [] { return int(ftdi.sendStartTransfer()); }, true, 0},
                      ClosedCase{"sendNextPage", [] { return ftdi.sendNextPage(); }, true, 255},
                      ClosedCase{"sendLastPage", [] { return ftdi.sendLastPage(); }, true, 255},
                      ClosedCase{"getOnePage", [] { return int(ftdi.getOnePage(3)); }, false, 0},
                      ClosedCase{"reinitKavlo", [] { return int(ftdi.reinitKavlo()); }, false, 0},
                      ClosedCase{"sendSwitchModeNew", [] { return sendSwitchModeNew(); }, true, 0},
                      ClosedCase{"sendSwitchModeOld", [] { return sendSwitchModeOld(); }, true, 0},
                      ClosedCase{"sendNewDbStatus", [] { return sendNewDbStatus(); }, true, -1},
                      ClosedCase{"sendGetDbData", [] { return ftdi.sendGetDbData(); }, true, 255},
                      ClosedCase{"sendResendDbData", [] { return ftdi.sendResendDbData(); }, true, 255},
                      ClosedCase{"sendAbortData", [] { return int(ftdi.sendAbortData()); }, true, 0},
                      ClosedCase{"sendEndData", [] { return int(ftdi.sendEndData()); }, true, 0},
                      ClosedCase{"sendOnePage",
                                 [] {
                                     // Page 0 has to be in the store: with its first page absent,
                                     // sendOnePage returns 3 without trying to send, and neither
                                     // the wait nor the log line would show.
                                     const unsigned char page[32] = {};
                                     tessavo::insertPage(ftdi.pages, 0, page, 32);
                                     return ftdi.sendOnePage(0);
                                 },
                                 true, 255},
                      ClosedCase{"sendWriteData",
                                 [] {
                                     // The buffer and its recorded capacity are set together, both
                                     // to the 10 passed to sendWriteData.
                                     ftdi.dataBuffer = std::make_unique<unsigned char[]>(10);
                                     ftdi.dataCapacity.store(10);
                                     return ftdi.sendWriteData(0, 10);
                                 },
                                 true, 255},
                      ClosedCase{"sendWritePrepare",
                                 [] {
                                     int buffer = 0;
                                     int transfer = 0;
                                     return int(ftdi.sendWritePrepare(buffer, transfer));
                                 },
                                 true, 0}));

}  // namespace
