// The page commands on the wire: the bytes each one sends, the answers that
// make it succeed, and the 132-byte block write.
#include "wire_support.h"

#include <functional>

using namespace protocol_test;

namespace {

// Drives the page commands over the scripted wire and compares the frames they send, the results
// they return and the pages left in the store. A block is 128 data bytes, or four pages of 32, so
// block 5 covers pages 20 to 23. Replies are decoded apart from the calling thread, which waits
// for the event and then judges the last response code. The write tests go the other way: they
// fill the store first, then check how sendOnePage packs it into a frame.
Bytes block(int number, unsigned char seed)
{
    // The block number goes high byte first: 0x102 becomes 0x01, 0x02.
    Bytes out{0x02, static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number & 0xFF)};
    for (int i = 0; i < 128; ++i)
        out.push_back(static_cast<unsigned char>(seed + i));
    return out;
}

struct CommandCase {
    const char* label;
    std::function<int()> command;
    Bytes sends;   // handed to the frame sender (the checksum follows)
    Bytes answer;  // content of the reply; empty: silence
    // What the decoder makes of the answer. It is the answer's code here, but a block that is too
    // short decodes as 255; with silence the value is not used.
    int decodedAs;
    int result;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.label; }

class PageCommands : public Wire, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(PageCommands, SendTheirBytesAndJudgeTheAnswer)
{
    const CommandCase& c = GetParam();
    if (!c.answer.empty())
        always({{c.answer}}, c.decodedAs);
    EXPECT_EQ(c.command(), c.result);
    // Exactly one frame, so a command that gets no answer or a wrong one does not repeat itself.
    EXPECT_EQ(frames(), std::vector<Bytes>{sent(c.sends)});
}

// Start, one page and reinit return 1 for the expected code and 0 for another code or silence.
// Next page and last page pass the code through, so the caller must tell a block (0x02), the end
// (0x14), progress (0xA0) and silence (255) apart.
INSTANTIATE_TEST_SUITE_P(
    Commands, PageCommands,
    ::testing::Values(
        CommandCase{"start", [] { return int(ftdi.sendStartTransfer()); }, {0x02, 0x04}, {0x04}, 0x04, 1},
        CommandCase{"start answered otherwise", [] { return int(ftdi.sendStartTransfer()); }, {0x02, 0x04}, {0x14}, 0x14, 0},
        CommandCase{"start unanswered", [] { return int(ftdi.sendStartTransfer()); }, {0x02, 0x04}, {}, -1, 0},
        CommandCase{"next page", [] { return ftdi.sendNextPage(); }, {0x02, 0x05}, block(5, 0), 0x02, 0x02},
        CommandCase{"next page: end of image", [] { return ftdi.sendNextPage(); }, {0x02, 0x05}, {0x14}, 0x14, 0x14},
        CommandCase{"next page: progress", [] { return ftdi.sendNextPage(); }, {0x02, 0x05}, {0xA0, 0, 7}, 0xA0, 0xA0},
        CommandCase{"next page unanswered", [] { return ftdi.sendNextPage(); }, {0x02, 0x05}, {}, -1, 255},
        CommandCase{"last page", [] { return ftdi.sendLastPage(); }, {0x02, 0x06}, block(9, 0), 0x02, 0x02},
        CommandCase{"one page", [] { return int(ftdi.getOnePage(0x0102)); }, {0x04, 0x02, 0x01, 0x02}, block(0x102, 0), 0x02, 1},
        CommandCase{"one page answered otherwise", [] { return int(ftdi.getOnePage(7)); }, {0x04, 0x02, 0x00, 0x07}, {0x03}, 0x03, 0},
        CommandCase{"one page unanswered", [] { return int(ftdi.getOnePage(7)); }, {0x04, 0x02, 0x00, 0x07}, {}, -1, 0},
        CommandCase{"reinit", [] { return int(ftdi.reinitKavlo()); }, {0x02, 0xA3}, {0xA3}, 0xA3, 1},
        CommandCase{"reinit refused", [] { return int(ftdi.reinitKavlo()); }, {0x02, 0xA3}, {0xF3}, 0xF3, 0},
        CommandCase{"reinit unanswered", [] { return int(ftdi.reinitKavlo()); }, {0x02, 0xA3}, {}, -1, 0}));

TEST_F(Wire, ABlockInAnySplitFillsItsPages)
{
    const Bytes b = block(5, 0x40);
    const size_t size = frame(b).size();
    const std::vector<std::vector<size_t>> splits = {{}, std::vector<size_t>(size, 1), {1, 2, 130}, {134}, {67, 68}};
    for (const auto& split : splits) {
        // The first stored copy of a block stays, so pages from the previous split would hide a
        // failure of this one.
        ftdi.pages.clear();
        always({{b, false, split}}, 0x02);
        ASSERT_EQ(ftdi.sendNextPage(), 0x02) << split.size() << " chunks";
        EXPECT_EQ(ftdi.lastPage.load(), 5);
        ASSERT_EQ(ftdi.pages.size(), 4u);
        EXPECT_EQ(ftdi.pages.at(20).data[0], 0x40);
        // Last byte of the block: 0x40 + 127 = 0xBF.
        EXPECT_EQ(ftdi.pages.at(23).data[31], static_cast<unsigned char>(0x40 + 127));
    }
}

TEST_F(Wire, AShortBlockAsksForTheBlockAgain)
{
    Bytes shortBlock = block(5, 0);
    // Leaves 3 header bytes and 97 data bytes, fewer than the 128 needed. The result is the same
    // 255 as for silence.
    shortBlock.resize(100);
    always({{shortBlock}}, 255);
    EXPECT_EQ(ftdi.sendNextPage(), 255);
    EXPECT_TRUE(ftdi.pages.empty());
}

// A block that arrives after its request gave up is not stored: the store
// belongs to the download thread again. The repeat request fetches it.
TEST_F(Wire, ALateBlockIsNotStored)
{
    EXPECT_EQ(ftdi.sendNextPage(), 255);
    fake_->deliver(frame(block(5, 0)));
    // Decoding runs on another thread, so the test polls, for about two seconds at least, until
    // the code shows up. Checking the store sooner would pass before the block had been handled.
    for (int i = 0; i < 20000 && ftdi.lastResponse.load() != 0x02; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(ftdi.lastResponse.load(), 0x02);
    EXPECT_TRUE(ftdi.pages.empty());
    // The late block may have left its signal behind, which would end the next wait before the new
    // answer arrives.
    ftdi.dataEvent->reset();
    always({{block(5, 0)}}, 0x02);
    EXPECT_EQ(ftdi.sendLastPage(), 0x02);
    EXPECT_EQ(ftdi.pages.size(), 4u);
}

struct WriteCase {
    const char* label;
    int page;
    std::vector<int> present;  // pages in the store; page 10 has 10 bytes only
    Bytes header;              // length, code, block number
    std::vector<int> carried;  // pages in the frame's quarters (-1: 0xFF)
    std::vector<std::string> log;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class BlockWrite : public Wire, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(BlockWrite, CarriesThePagesUpToTheFirstAbsentOne)
{
    const WriteCase& c = GetParam();
    for (int n : c.present) {
        unsigned char bytes[32];
        // Only the low byte is kept: page 8188 starts at 0xFC and wraps to 0 at its fifth byte.
        for (int i = 0; i < 32; ++i)
            bytes[i] = static_cast<unsigned char>(n + i);
        tessavo::insertPage(ftdi.pages, n, bytes, n == 10 ? 10 : 32);
    }
    always({{{0x03}}}, 0x03);

    EXPECT_EQ(ftdi.sendOnePage(c.page), 0x03);
    EXPECT_EQ(getLastPage(), c.page);

    // Builds the frame without its checksum. An absent quarter is 32 bytes of 0xFF; page 10 gives
    // the values 10 to 19 and then 22 bytes of 0xFF.
    Bytes expected = c.header;
    for (int n : c.carried)
        for (int i = 0; i < 32; ++i)
            expected.push_back(n < 0 || (n == 10 && i >= 10) ? 0xFF : static_cast<unsigned char>(n + i));
    // 4 header bytes and 4 times 32 data bytes.
    ASSERT_EQ(expected.size(), 132u);
    EXPECT_EQ(frames(), std::vector<Bytes>{sent(expected)});
    EXPECT_EQ(logs.protocolTexts(), c.log);
}

// The block number is the page divided by four: 8188 / 4 = 2047, sent as 0x07, 0xFF. Packing stops
// at the first absent page, so page 11 is left out when 10 is absent, and just that one gap is
// logged. A short page is padded and does not stop the pages after it.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockWrite,
    ::testing::Values(
        WriteCase{"full", 16, {16, 17, 18, 19}, {0x84, 0x03, 0x00, 0x04}, {16, 17, 18, 19}, {}},
        WriteCase{"third absent", 8, {8, 9, 11}, {0x84, 0x03, 0x00, 0x02}, {8, 9, -1, -1},
                  {"page 10 not found in MemBuff"}},
        WriteCase{"second absent", 4, {4, 6, 7}, {0x84, 0x03, 0x00, 0x01}, {4, -1, -1, -1},
                  {"page 5 not found in MemBuff"}},
        WriteCase{"last block", 8188, {8188, 8189, 8190, 8191}, {0x84, 0x03, 0x07, 0xFF},
                  {8188, 8189, 8190, 8191}, {}},
        WriteCase{"short page", 8, {8, 9, 10, 11}, {0x84, 0x03, 0x00, 0x02}, {8, 9, 10, 11}, {}}));

TEST_F(Wire, AnAbsentFirstPageSkipsTheBlock)
{
    const unsigned char bytes[32] = {};
    tessavo::insertPage(ftdi.pages, 13, bytes, 32);
    // Returns the same 3 as an accepted write, so a caller moves on to the next block. Page 13 is
    // not sent although it is in the store.
    EXPECT_EQ(ftdi.sendOnePage(12), 3);
    EXPECT_EQ(getLastPage(), 12);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(logs.protocolTexts().empty());
}

TEST_F(Wire, ABlockWriteReturnsTheAnswer)
{
    const unsigned char bytes[32] = {};
    tessavo::insertPage(ftdi.pages, 0, bytes, 32);
    always({{{0xF3}}}, 0xF3);
    EXPECT_EQ(ftdi.sendOnePage(0), 0xF3);
    // Removes the answer; the same write now meets silence and returns 255 in place of a code.
    rule(nullptr);
    EXPECT_EQ(ftdi.sendOnePage(0), 255);
}

}  // namespace
