// The receive thread and the frame dispatcher on the scripted fake driver:
// reassembly from any split, both length widths, the checksum, the lines of
// the failure rows and the three ways the thread ends.
#include "link_fixture.h"

#include "protocol/reply_window.h"

#include <cstring>
#include <mutex>
#include <optional>

namespace {

using linktest::Bytes;
using linktest::waitFor;
using linktest::withChecksum;
using Op = tessavo::FakeDriver::Op;

// A good old-mode reply with a code that has no decoder.
const Bytes kReply = {0x03, 0x55, 0x41, 0x67};

class ReceiverTest : public linktest::LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        startLink();
    }

    // The sender's side of an exchange: send, then the instrument answers.
    bool request()
    {
        static const unsigned char command[] = {0x02, 0x01};
        return instance->SendUSB(command, sizeof command);
    }

    bool signalled(int64_t ms = 100000)
    {
        return instance->dataEvent->wait(ms) == tessavo::WaitResult::Signalled;
    }

    // True when the thread has taken every chunk and has written `line`.
    bool handled(const std::string& line)
    {
        return waitFor([&] { return fake->pendingChunks() == 0 && logHas(line); });
    }
};

struct SplitCase {
    std::vector<size_t> chunks;
};

class Reassembly : public ReceiverTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Reassembly, AnySplitGivesTheSameFrame)
{
    ASSERT_TRUE(request());
    fake->deliver(kReply, GetParam().chunks);
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
    EXPECT_EQ(wIndex.load(), 0);
    EXPECT_TRUE(pocatek.load());
}

INSTANTIATE_TEST_SUITE_P(Splits, Reassembly,
                         ::testing::Values(SplitCase{{}}, SplitCase{{1, 1, 1, 1}}, SplitCase{{2, 2}},
                                           SplitCase{{1, 3}}, SplitCase{{3, 1}}));

TEST_F(ReceiverTest, NewModeLengthHasTwoBytesHighFirst)
{
    instance->newMode.store(true);
    // 261 bytes after the length field; read low byte first it would be 1281.
    Bytes frame = {0x01, 0x05, 0x55};
    for (int i = 0; i < 259; ++i)
        frame.push_back(static_cast<unsigned char>(i));
    frame = withChecksum(frame);
    ASSERT_EQ(frame.size(), 263u);
    // The first read holds only the first length byte.
    for (const std::vector<size_t>& chunks : {std::vector<size_t>{1, 262}, std::vector<size_t>{1, 1, 100, 161}, {}}) {
        ASSERT_TRUE(request());
        fake->deliver(frame, chunks);
        ASSERT_TRUE(signalled());
        EXPECT_EQ(instance->lastResponse.load(), 0x55);
    }
}

// Once the length is in, the thread sleeps for the line time of the rest; a
// rest that comes later than that (an instrument that pauses mid-frame), or
// never before the next request, still gets its frame or the next one.
TEST_F(ReceiverTest, ARestThatComesLateOrNeverStillEndsInAFrame)
{
    Bytes frame = {0xC9, 0x55};
    frame.resize(0xC9, 0x41);
    frame = withChecksum(frame);
    ASSERT_EQ(frame.size(), 0xCAu);
    const Bytes head(frame.begin(), frame.begin() + 12);
    const Bytes rest(frame.begin() + 12, frame.end());
    ASSERT_TRUE(request());
    fake->deliver(head);
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0; }));
    // Far longer than the rest needs at 57600 baud.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(signalled(0));
    fake->deliver(rest);
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);

    // A length that announces more than ever comes: the next request's reply
    // is the one that counts.
    ASSERT_TRUE(request());
    fake->deliver({0xFF, 0x55, 0x41});
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0; }));
    ASSERT_TRUE(request());
    fake->deliver(withChecksum({0x02, 0x66}));
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x66);
}

// The end of the stream makes the received count the length, but only for
// the download that owns the buffer while it waits for a data frame, and
// never past what the buffer holds.
TEST_F(ReceiverTest, EndOfStreamTakesTheReceivedLengthOfItsDownload)
{
    struct Case {
        const char* what;
        bool download;  // the buffer is a download's, else an import buffer
        bool awaited;   // a data request waits for its answer
        int received;
        int length;  // afterwards
    };
    const Case cases[] = {
        {"the download's end", true, true, 1234, 1234},
        {"an end nobody asked for", true, false, 1234, 4096},
        {"an upload's end answer", false, true, 1234, 4096},
        {"a count past the buffer", true, true, 5000, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(instance->dataLock);
            instance->dataBuffer = std::make_unique<unsigned char[]>(4096);
            instance->dataCapacity.store(4096);
            instance->dataLength.store(4096);
            instance->dataIsDownload.store(c.download);
            instance->dataReceived.store(c.received);
        }
        std::optional<tessavo::ReplyWindow> window;
        if (c.awaited)
            window.emplace(*instance, tessavo::Awaited::Data);
        ASSERT_TRUE(request());
        fake->deliver(withChecksum({0x02, 0x26}));
        ASSERT_TRUE(signalled());
        EXPECT_EQ(instance->lastResponse.load(), 0x26);
        EXPECT_EQ(instance->dataLength.load(), c.length);
    }
}

TEST_F(ReceiverTest, FrameOfOnlyAChecksumIsCodeZero)
{
    ASSERT_TRUE(request());
    fake->deliver({0x01, 0xFF});
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0);
}

TEST_F(ReceiverTest, BadChecksumIsLoggedAndNotSignalled)
{
    ASSERT_TRUE(request());
    fake->deliver({0x03, 0x55, 0x41, 0x68});
    ASSERT_TRUE(handled("data [0]03 [1]55 [2]41 [3]68 [4]00 [5]00 [6]00 [7]00 [8]00 [9]00 "));
    EXPECT_TRUE(logHas("CSUM failed   CSUM = 67  [3] = 68  [2] = 41  [1] = 55   CSUM cntr.= 3   i = 4, offset = 0"));
    EXPECT_FALSE(signalled(0));
    EXPECT_EQ(instance->lastResponse.load(), 255);
    // The next frame is received normally.
    fake->deliver(kReply);
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
}

TEST_F(ReceiverTest, ChecksumLineOfAOneByteFrameStaysInTheBuffer)
{
    ASSERT_TRUE(request());
    fake->deliver({0x01, 0x00});
    ASSERT_TRUE(handled("data [0]01 [1]00 [2]00 [3]00 [4]00 [5]00 [6]00 [7]00 [8]00 [9]00 "));
    EXPECT_TRUE(logHas("CSUM failed   CSUM = FF  [1] = 00  [0] = 01  [-1] = 00   CSUM cntr.= 1   i = 2, offset = 0"));
}

TEST_F(ReceiverTest, ZeroLengthStartsNoFrameUntilTheNextSend)
{
    ASSERT_TRUE(request());
    fake->deliver({0x00, 0x55, 0x41});
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0 && wIndex.load() == 3; }));
    EXPECT_TRUE(pocatek.load());
    fake->deliver(kReply);
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0 && wIndex.load() == 7; }));
    EXPECT_FALSE(signalled(0));

    ASSERT_TRUE(request());
    EXPECT_EQ(wIndex.load(), 0);
    fake->deliver(kReply);
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
}

TEST_F(ReceiverTest, TwoRepliesInOneReadKeepTheFirst)
{
    ASSERT_TRUE(request());
    fake->clearRecord();
    fake->deliver({0x03, 0x55, 0x41, 0x67, 0x03, 0x56, 0x41, 0x66});
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
    // Purged before the sender was woken, so its next request is safe.
    EXPECT_TRUE(hasCall("Purge 3"));
    const std::vector<std::string> lines = log();
    const auto at = std::find(lines.begin(), lines.end(), "Received bytes overflow");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "konec dat [-1]00 [0]03 [1]55 [2]41 [3]67 [4]03 [5]56 [6]41 [7]66 [8]00 ");
}

TEST_F(ReceiverTest, FullBufferIsDroppedAndTheNextFrameStartsAfresh)
{
    ASSERT_TRUE(request());
    Bytes junk(kRxBufferSize, 0x11);
    junk[0] = 0x00;  // starts no frame, so the bytes pile up
    fake->deliver(junk, {1000, 1000, 1000, 1000, 500});
    ASSERT_TRUE(handled("Reading ERROR: buffer overflow."));
    EXPECT_EQ(wIndex.load(), 0);
    fake->deliver(kReply);
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
}

// A frame longer than the buffer can never complete: the rest of it is
// dropped up to the next send, so no tail of it is taken for a frame.
TEST_F(ReceiverTest, OversizedFrameIsDroppedUntilTheNextSend)
{
    instance->newMode.store(true);
    const Bytes good = withChecksum({0x00, 0x03, 0x55, 0x41});
    Bytes huge = {0x12, 0x00};  // 4608 bytes follow
    huge.resize(2 + 4608, 0x00);
    // Its tail looks like a good frame.
    std::copy(good.begin(), good.end(), huge.end() - static_cast<long>(good.size()));
    ASSERT_TRUE(request());
    fake->deliver(huge, {2000, 2000, 2000});
    ASSERT_TRUE(handled("Reading ERROR: buffer overflow."));
    fake->deliver(good);
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0; }));
    EXPECT_FALSE(signalled(50));
    EXPECT_EQ(instance->lastResponse.load(), 255);

    ASSERT_TRUE(request());
    fake->deliver(good, {1, 4});
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
}

TEST_F(ReceiverTest, IoErrorDropsTheLinkAndEndsTheThread)
{
    fake->failNext(Op::QueueStatus, FT_IO_ERROR);
    ASSERT_TRUE(waitFor([this] { return !instance->readThread->running(); }));
    EXPECT_FALSE(instance->initialized.load());
    EXPECT_EQ(instance->usbHandle.load(), nullptr);
    EXPECT_FALSE(fake->isOpen());
    EXPECT_TRUE(logHas("USB I/O error occoured, exiting read threads ... "));
    EXPECT_FALSE(logHas("Read USB thread exiting... "));

    // The next init starts a new thread, and it serves the link.
    ASSERT_TRUE(init());
    EXPECT_FALSE(logHas("WRITE thread is running ! Nothing to do."));
    ASSERT_TRUE(waitFor([this] { return logCount("Thread for reading from USB started.") == 2; }));
    ASSERT_TRUE(request());
    fake->deliver(kReply);
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
}

// A link lost in the middle of a reply leaves a frame half received. The
// reopen drops it; a receive thread that finds one all the same (a frame it
// did not start and has no length for) must not cut a frame of length 0 (a
// content of -1 bytes) out of what the buffer holds.
TEST_F(ReceiverTest, ThreadAfterALostLinkDoesNotFinishAFrameItNeverStarted)
{
    instance->newMode.store(true);
    ASSERT_TRUE(request());
    fake->deliver({0x00, 0x12, 0x55});  // the first 3 bytes of a 21-byte frame
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0 && wIndex.load() == 3; }));
    ASSERT_FALSE(pocatek.load());
    fake->failNext(Op::QueueStatus, FT_IO_ERROR);
    ASSERT_TRUE(waitFor([this] { return !instance->readThread->running(); }));

    ASSERT_TRUE(init());
    ASSERT_TRUE(waitFor([this] { return logCount("Thread for reading from USB started.") == 2; }));
    EXPECT_EQ(wIndex.load(), 0) << "the reopen starts with no frame under way";
    EXPECT_TRUE(pocatek.load());
    // As the lost link left it (both are exported: a host may set them).
    wIndex.store(3);
    pocatek.store(false);
    fake->deliver({0x55});  // before any request
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0 && wIndex.load() == 4; }));
    EXPECT_FALSE(signalled(50));
    ASSERT_TRUE(request());
    fake->deliver(kReply);
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
}

TEST_F(ReceiverTest, AfterResetTheSameThreadServesTheNewHandle)
{
    instance->ResetLibrary();
    EXPECT_FALSE(request());
    ASSERT_TRUE(init());
    EXPECT_EQ(log().back(), "WRITE thread is running ! Nothing to do.");
    // The new handle signals the thread's event.
    EXPECT_TRUE(fake->notifies());
    ASSERT_TRUE(request());
    fake->deliver(kReply, {2, 2});
    ASSERT_TRUE(signalled());
    EXPECT_EQ(instance->lastResponse.load(), 0x55);
}

// Each request gets its own answer, in pieces, many times in a row.
TEST_F(ReceiverTest, ManyExchangesEachGetTheirReply)
{
    fake->onWrite([this](const Bytes& frame) {
        const unsigned char code = static_cast<unsigned char>(0x40 + frame[1] % 64);
        fake->deliver(withChecksum({0x04, code, frame[1], 0x00}), {1, static_cast<size_t>(1 + frame[1] % 3)});
    });
    for (int i = 0; i < 200; ++i) {
        const unsigned char command[] = {0x02, static_cast<unsigned char>(i)};
        ASSERT_TRUE(instance->SendUSB(command, sizeof command));
        ASSERT_TRUE(signalled()) << i;
        ASSERT_EQ(instance->lastResponse.load(), 0x40 + i % 64) << i;
    }
    fake->onWrite(nullptr);
}

TEST_F(ReceiverTest, DestructionEndsTheThreadOnRequest)
{
    instance.reset();
    EXPECT_TRUE(logHas("Read USB thread exiting... "));
    EXPECT_TRUE(logHas("WRITE thread exit OK."));
}

// The end of the thread (the unload's step) wakes it: its wait ends by the
// signal, not by running out. The wait is made far longer than the test: a
// byte that starts no frame is read by a pass after the scale changed, and
// the wait that follows lasts 10 s, so a time-out would show in the
// idle-wait count, whatever the machine's load.
TEST_F(ReceiverTest, EndingTheThreadWakesItOutOfItsWait)
{
    tessavo::setTimeScale(100);
    fake->deliver({0x00});
    ASSERT_TRUE(waitFor([this] { return fake->pendingChunks() == 0; }));
    const uint64_t idle = instance->receiveIdleWaits.load();
    instance->exitRequested.store(true);
    instance->endReceiveThread();
    EXPECT_FALSE(instance->readThread->running());
    EXPECT_EQ(instance->receiveIdleWaits.load(), idle);
    EXPECT_TRUE(logHas("Read USB thread exiting... "));
    EXPECT_TRUE(logHas("WRITE thread exit OK."));
    tessavo::setTimeScale(0.02);
}

class ThreadStart : public linktest::LinkTest {};

TEST_F(ThreadStart, RefusedEventRegistrationEndsTheThreadAndFailsTheInit)
{
    fake->failNext(Op::SetEvent, FT_OTHER_ERROR);
    EXPECT_FALSE(init());
    // The thread's start is over when the call returns.
    EXPECT_TRUE(logHas("Thread for reading from USB started."));
    EXPECT_EQ(log().back(), "Error when setting FTDI EVENT");
    ASSERT_TRUE(waitFor([this] { return instance->readThread && !instance->readThread->running(); }));
    EXPECT_FALSE(logHas("Read USB thread exiting... "));
    EXPECT_TRUE(instance->initialized.load());
    // A later init starts the thread anew.
    EXPECT_TRUE(init());
    EXPECT_FALSE(logHas("WRITE thread is running ! Nothing to do."));
    EXPECT_TRUE(fake->notifies());
    EXPECT_TRUE(instance->readThread->running());
}

TEST_F(ThreadStart, ExitRequestedBeforeTheLoopEndsAtOnce)
{
    instance->exitRequested.store(true);
    EXPECT_TRUE(init());
    ASSERT_TRUE(waitFor([this] { return !instance->readThread->running(); }));
    EXPECT_TRUE(logHas("Read USB thread exiting... "));
}

// Routing by the response code, against the decoders called directly.
TEST(Dispatch, EachCodeReachesItsDecoder)
{
    using Decoder = int (FTDI::*)(int, const unsigned char*);
    struct Row {
        unsigned char code;
        Decoder decoder;
    };
    const Row rows[] = {{0x01, &FTDI::decode_link},       {0x02, &FTDI::save_one_pg_v16},
                        {0x21, &FTDI::decode_link2},      {0x24, &FTDI::decode_db_status},
                        {0x25, &FTDI::decode_get_db_data}, {0xA0, &FTDI::decode_progres_v16}};
    for (const Row& row : rows) {
        unsigned char content[kRxBufferSize] = {};
        content[0] = row.code;
        for (int i = 1; i < 40; ++i)
            content[i] = static_cast<unsigned char>('0' + i % 10);
        FTDI routed;
        FTDI direct;
        routed.decodeData(39, content);
        EXPECT_EQ(routed.lastResponse.load(), (direct.*row.decoder)(39, content)) << int(row.code);
    }
    for (int code : {0x00, 0x03, 0x22, 0x55, 0xFF}) {
        const unsigned char content[4] = {static_cast<unsigned char>(code), 1, 2, 3};
        FTDI routed;
        routed.decodeData(4, content);
        EXPECT_EQ(routed.lastResponse.load(), code);
    }
    FTDI empty;
    empty.decodeData(0, nullptr);
    EXPECT_EQ(empty.lastResponse.load(), 0);
}

}  // namespace
