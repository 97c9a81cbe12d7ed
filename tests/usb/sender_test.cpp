// The frame sender on the scripted fake driver: the checksum, the reset of
// the reply state, the error count and the link drop.
#include "link_fixture.h"

namespace {

using linktest::Bytes;
using Op = tessavo::FakeDriver::Op;

// Each test sends command bytes through SendUSB and compares what the fake driver recorded, the
// new log lines and the link state afterwards. Failures are scripted with failNext before the send
// they should hit. SetUp opens the port first, then clears the driver's record and notes the log
// length, so the checks see only what the test itself caused.
class SenderTest : public linktest::LinkTest {
protected:
    // An open port without a receive thread: only the sender touches the
    // reply state.
    void SetUp() override
    {
        LinkTest::SetUp();
        ASSERT_TRUE(instance->openSerial(0, 57600));
        // Without this the calls made while opening would count in the checksum test, which
        // expects exactly the purge and the write.
        fake->clearRecord();
        lines = log().size();
    }

    bool send(const Bytes& bytes) { return instance->SendUSB(bytes.data(), static_cast<int>(bytes.size())); }

    std::vector<std::string> newLines() const
    {
        std::vector<std::string> all = log();
        // The clamp keeps the start inside the vector: a log shorter than the noted length gives
        // an empty result.
        return {all.begin() + static_cast<long>(std::min(lines, all.size())), all.end()};
    }

    // Length of the log at the end of SetUp; newLines() returns what lies beyond it.
    size_t lines = 0;
};

// A command as the caller passes it, and the one byte SendUSB should append: for 02 01 the sum is
// 3, and 0x100 - 3 = 0xFD.
struct FrameCase {
    Bytes command;
    unsigned char checksum;
};

class Checksum : public SenderTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Checksum, AppendedSoTheFrameSumsToZero)
{
    const FrameCase& c = GetParam();
    ASSERT_TRUE(send(c.command));
    Bytes expected = c.command;
    expected.push_back(c.checksum);
    ASSERT_EQ(fake->frames().size(), 1u);
    EXPECT_EQ(fake->frames()[0], expected);
    const std::vector<std::string> calls = fake->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The purge must come before the write, or it could discard the request or its reply. The 3 is
    // the receive and transmit flags together.
    EXPECT_EQ(calls[0], "Purge 3");
    EXPECT_EQ(calls[1], "Write " + std::to_string(expected.size()));
}

// Only the low byte of the sum counts: 04 FF FF FF adds up to 0x301, so 0x01 is left and the
// checksum is 0xFF. The empty command still goes out, as a frame of the single byte 00.
INSTANTIATE_TEST_SUITE_P(Frames, Checksum,
                         ::testing::Values(FrameCase{{0x02, 0x01}, 0xFD},        // old-mode identification
                                           FrameCase{{0x00, 0x02, 0x25}, 0xD9},  // new mode, no parameters
                                           FrameCase{{0x03, 0x80, 0x7D}, 0x00},  // sums to 256
                                           FrameCase{{0x04, 0xFF, 0xFF, 0xFF}, 0xFF},
                                           FrameCase{{}, 0x00}));

TEST_F(SenderTest, EverySendResetsTheReplyState)
{
    // The open pass has to run first, because a send on an uninitialised port closes the device.
    // The stored values all differ from the reset ones, so a skipped reset shows.
    for (bool open : {true, false}) {
        instance->initialized.store(open);
        instance->lastResponse.store(0x21);
        wIndex.store(17);
        pocatek.store(false);
        send({0x02, 0x01});
        EXPECT_EQ(instance->lastResponse.load(), 255) << open;
        EXPECT_EQ(wIndex.load(), 0) << open;
        EXPECT_TRUE(pocatek.load()) << open;
    }
}

TEST_F(SenderTest, PortNotInitialized)
{
    // Open but not initialised: the device is closed as well.
    instance->initialized.store(false);
    // Differs from the 57600 of SetUp, so the check below proves that the drop restores the
    // default.
    instance->speed.store(115200);
    EXPECT_FALSE(send({0x02, 0x01}));
    EXPECT_EQ(newLines(), std::vector<std::string>{"SendUSB : USB not connected, exit."});
    EXPECT_FALSE(fake->isOpen());
    EXPECT_EQ(instance->usbHandle.load(), nullptr);
    EXPECT_EQ(instance->speed.load(), 57600);
    EXPECT_EQ(instance->deviceIndex.load(), -1);
    EXPECT_TRUE(fake->frames().empty());

    // Closed already: only the line.
    fake->clearRecord();
    EXPECT_FALSE(send({0x02, 0x01}));
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(newLines().size(), 2u);
}

TEST_F(SenderTest, RefusedWritesCountUpUntilAGoodOne)
{
    // The counter runs 1, 2, 3, the good send clears it, and the next refusal starts at 1 again.
    // The good send logs nothing, so four pairs of lines remain; "data: 3" is two command bytes
    // plus the checksum.
    fake->failNext(Op::Write, FT_OTHER_ERROR, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(send({0x02, 0x01}));
    EXPECT_EQ(instance->errorCount.load(), 3);
    EXPECT_TRUE(send({0x02, 0x01}));
    EXPECT_EQ(instance->errorCount.load(), 0);
    fake->failNext(Op::Write, FT_IO_ERROR);
    EXPECT_FALSE(send({0x02, 0x01}));
    // The refused writes wrote nothing, which is logged too.
    const std::vector<std::string> expected = {"data: 3  send: 0 ", "kavlo_err cnt: 1", "data: 3  send: 0 ",
                                               "kavlo_err cnt: 2", "data: 3  send: 0 ", "kavlo_err cnt: 3",
                                               "data: 3  send: 0 ", "kavlo_err cnt: 1"};
    EXPECT_EQ(newLines(), expected);
    // A refused write is not a lost link.
    EXPECT_TRUE(instance->initialized.load());
    EXPECT_TRUE(fake->isOpen());
}

TEST_F(SenderTest, ShortWriteIsOnlyLogged)
{
    // The driver takes 1 of 3 bytes but reports success, and the result and the error count follow
    // that status, not the byte count.
    fake->setShortWrite(1);
    EXPECT_TRUE(send({0x02, 0x01}));
    EXPECT_EQ(newLines(), std::vector<std::string>{"data: 3  send: 1 "});
    EXPECT_EQ(instance->errorCount.load(), 0);
}

TEST_F(SenderTest, IoErrorAtThePurgeDropsTheLink)
{
    instance->speed.store(115200);
    // The same status that only counts as an error at the write ends the link here, before
    // anything is written.
    fake->failNext(Op::Purge, FT_IO_ERROR);
    EXPECT_FALSE(send({0x02, 0x01}));
    EXPECT_EQ(newLines(), std::vector<std::string>{"kavlo_io_err cnt: 1"});
    EXPECT_EQ(instance->errorCount.load(), 1);
    EXPECT_FALSE(instance->initialized.load());
    EXPECT_EQ(instance->usbHandle.load(), nullptr);
    EXPECT_EQ(instance->speed.load(), 57600);
    EXPECT_EQ(instance->deviceIndex.load(), -1);
    EXPECT_FALSE(fake->isOpen());
    EXPECT_TRUE(fake->frames().empty());
}

TEST_F(SenderTest, OtherPurgeFailureFailsQuietly)
{
    // The write is skipped and the send fails, but the link stays up, the counter stays at 0 and
    // nothing is logged.
    fake->failNext(Op::Purge, FT_OTHER_ERROR);
    EXPECT_FALSE(send({0x02, 0x01}));
    EXPECT_TRUE(newLines().empty());
    EXPECT_TRUE(fake->frames().empty());
    EXPECT_TRUE(instance->initialized.load());
    EXPECT_EQ(instance->errorCount.load(), 0);
}

}  // namespace
