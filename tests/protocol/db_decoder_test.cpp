// Database status, data frames and progress reports decoded from their content.
#include "core/ftdi.h"
#include "protocol/reply_window.h"
#include "protocol_support.h"

#include <gtest/gtest.h>

#include <memory>

using protocol_test::Bytes;
using protocol_test::LogDir;

namespace {

// The copy is allocated to the exact length of the content, so a decoder reading past the end
// leaves the allocation, where a memory checker can catch it. Empty content still gets one zeroed
// byte to point at.
std::unique_ptr<unsigned char[]> exact(const Bytes& bytes)
{
    auto out = std::make_unique<unsigned char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::copy(bytes.begin(), bytes.end(), out.get());
    return out;
}

// A member pointer lets one helper drive each decoder. The content starts at the code byte,
// without length field or checksum, and the copy lives until the decoder has returned.
int decode(int (FTDI::*decoder)(int, const unsigned char*), FTDI& f, const Bytes& c)
{
    const auto bytes = exact(c);
    return (f.*decoder)(static_cast<int>(c.size()), bytes.get());
}

struct ValueCase {
    const char* label;
    int (FTDI::*decoder)(int, const unsigned char*);
    Bytes answer;
    int result;
    int lastPage;  // 9 is the value before the answer
};

// GoogleTest finds this overload through the argument's namespace and prints the label instead of
// the raw bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.label; }

class ValueReplies : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueReplies, SetTheValueSlot)
{
    const ValueCase& c = GetParam();
    FTDI f;
    // The preset 9 shows whether the slot was written: a case that expects 9 proves the decoder
    // left it alone.
    f.lastPage.store(9);
    EXPECT_EQ(decode(c.decoder, f, c.answer), c.result);
    EXPECT_EQ(f.lastPage.load(), c.lastPage);
}

// Progress is two bytes, high byte first: 0x01, 0x02 gives 1 * 256 + 2 = 258. The decoders differ
// on short answers: a status without its byte returns 255, while an incomplete progress report
// still returns its own code 0xA0 and only skips the store.
INSTANTIATE_TEST_SUITE_P(
    Replies, ValueReplies,
    ::testing::Values(ValueCase{"status", &FTDI::decode_db_status, {0x24, 37}, 0x24, 37},
                      ValueCase{"status 255", &FTDI::decode_db_status, {0x24, 0xFF, 0x00}, 0x24, 255},
                      ValueCase{"status without its byte", &FTDI::decode_db_status, {0x24}, 255, 9},
                      ValueCase{"progress", &FTDI::decode_progres_v16, {0xA0, 0x01, 0x02}, 0xA0, 258},
                      ValueCase{"progress maximum", &FTDI::decode_progres_v16, {0xA0, 0xFF, 0xFF}, 0xA0, 65535},
                      ValueCase{"progress with one byte", &FTDI::decode_progres_v16, {0xA0, 0x07}, 0xA0, 9},
                      ValueCase{"progress without value", &FTDI::decode_progres_v16, {0xA0}, 0xA0, 9}));

// A download buffer of `capacity` bytes, exactly allocated.
class DataFrames : public ::testing::Test {
protected:
    void SetUp() override { f.EnableLog(logs.path().c_str()); }
    void downloadBuffer(int capacity)
    {
        // make_unique zero-fills the array, so bytes that no frame reached can be checked as 0.
        f.dataBuffer = std::make_unique<unsigned char[]>(static_cast<size_t>(capacity));
        f.dataCapacity.store(capacity);
        f.dataIsDownload.store(true);
        f.dataReceived.store(0);
        f.dataOverflow.store(false);
    }
    // The values count up from first and wrap at 256, so consecutive frames can continue one
    // sequence and a lost or misplaced byte shows.
    static Bytes dataFrame(size_t count, unsigned char first)
    {
        Bytes out{0x25};
        for (size_t i = 0; i < count; ++i)
            out.push_back(static_cast<unsigned char>(first + i));
        return out;
    }
    LogDir logs;
    FTDI f;
};

TEST_F(DataFrames, AppendInOrder)
{
    downloadBuffer(1000);
    // Frames are stored only while a window awaiting Data is open; it has to outlive the decode
    // calls below.
    tessavo::ReplyWindow window(f, tessavo::Awaited::Data);
    EXPECT_EQ(decode(&FTDI::decode_get_db_data, f, dataFrame(100, 0)), 0x25);
    EXPECT_EQ(decode(&FTDI::decode_get_db_data, f, dataFrame(100, 100)), 0x25);
    EXPECT_EQ(decode(&FTDI::decode_get_db_data, f, dataFrame(37, 200)), 0x25);
    // A frame with the code alone is valid and adds nothing: 100 + 100 + 37 + 0 = 237.
    EXPECT_EQ(decode(&FTDI::decode_get_db_data, f, dataFrame(0, 0)), 0x25);
    EXPECT_EQ(f.dataReceived.load(), 237);
    for (int i = 0; i < 237; ++i)
        ASSERT_EQ(f.dataBuffer[i], i) << i;
    EXPECT_EQ(f.dataBuffer[237], 0);
    EXPECT_FALSE(f.dataOverflow.load());
}

TEST_F(DataFrames, BytesBeyondTheBufferAreDroppedAndMarked)
{
    downloadBuffer(250);
    tessavo::ReplyWindow window(f, tessavo::Awaited::Data);
    decode(&FTDI::decode_get_db_data, f, dataFrame(100, 0));
    decode(&FTDI::decode_get_db_data, f, dataFrame(100, 100));
    EXPECT_FALSE(f.dataOverflow.load());
    // 200 bytes are in and 50 fit, so half of this frame is stored and half dropped. The code
    // returned is still 0x25; only dataOverflow tells of the loss.
    EXPECT_EQ(decode(&FTDI::decode_get_db_data, f, dataFrame(100, 200)), 0x25);
    EXPECT_EQ(f.dataReceived.load(), 250);
    EXPECT_EQ(f.dataBuffer[249], 249);
    EXPECT_TRUE(f.dataOverflow.load());
    decode(&FTDI::decode_get_db_data, f, dataFrame(10, 0));
    EXPECT_EQ(f.dataReceived.load(), 250);
    EXPECT_EQ(logs.count("Data buffer overflow: 50 bytes dropped"), 1u);
    EXPECT_EQ(logs.count("Data buffer overflow: 10 bytes dropped"), 1u);
}

TEST_F(DataFrames, OnlyADownloadBufferIsWritten)
{
    // An import buffer waiting for an upload.
    f.dataBuffer = std::make_unique<unsigned char[]>(50);
    // There is room for the 20 bytes, so it is the cleared dataIsDownload alone that keeps them
    // out. The refusal is marked as an overflow.
    f.dataCapacity.store(50);
    f.dataIsDownload.store(false);
    tessavo::ReplyWindow window(f, tessavo::Awaited::Data);
    decode(&FTDI::decode_get_db_data, f, dataFrame(20, 1));
    EXPECT_EQ(f.dataBuffer[0], 0);
    EXPECT_EQ(f.dataReceived.load(), 0);
    EXPECT_TRUE(f.dataOverflow.load());

    // Now the reverse: the flag allows a download and the capacity still says 50, but there is no
    // buffer to write to.
    f.dataOverflow.store(false);
    f.dataBuffer.reset();
    f.dataIsDownload.store(true);
    decode(&FTDI::decode_get_db_data, f, dataFrame(20, 1));
    EXPECT_EQ(f.dataReceived.load(), 0);
    EXPECT_TRUE(f.dataOverflow.load());
}

TEST_F(DataFrames, UnrequestedFramesAreDroppedWithoutFailingTheDownload)
{
    downloadBuffer(100);
    // No window is open here, and the one below awaits pages instead of data; both frames must be
    // dropped, hence the two log lines.
    decode(&FTDI::decode_get_db_data, f, dataFrame(20, 1));
    {
        tessavo::ReplyWindow pages(f, tessavo::Awaited::Pages);
        decode(&FTDI::decode_get_db_data, f, dataFrame(20, 1));
    }
    EXPECT_EQ(f.dataReceived.load(), 0);
    EXPECT_EQ(f.dataBuffer[0], 0);
    // Unlike bytes that do not fit, an unrequested frame leaves the overflow mark clear, so a
    // stray frame cannot spoil a good download.
    EXPECT_FALSE(f.dataOverflow.load());
    EXPECT_EQ(logs.count("Data frame without a request, 20 bytes dropped"), 2u);
}

}  // namespace
