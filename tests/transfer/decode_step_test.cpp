// FTDI::decodeFieldsData: the page store of a download becomes the instance's
// data buffer.
#include "core/ftdi.h"

#include "tests/codec/decoder_test.h"
#include "tests/codec/image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace {

using namespace tessavo::testing;
namespace img = tessavo::image;

// Drops what the log holds before the first start line, so the tests can compare the rest line by
// line. Without a start line the result is empty, and the comparison fails.
std::vector<std::string> decoderLines(const LogDir& log)
{
    std::vector<std::string> lines = log.lines();
    const auto start = std::find(lines.begin(), lines.end(), "decodeFieldsData start...");
    return std::vector<std::string>(start, lines.end());
}

ImageBuilder smallImage()
{
    // One record on each of pages 0 to 3, which gives the four pages the first test counts. Page 1
    // is the customer whose name shows up in the log as "C".
    ImageBuilder image;
    image.technician(0, 2, "T").place(1, "C").equipment(2, "E", 0).limits(3, 1, 1, 1, 1, 1);
    image.chain(img::kNoLink, {1}).chain(1, {2}).chain(2, {3});
    return image;
}

TEST(DecodeFieldsData, TheExportReplacesTheDataBuffer)
{
    LogDir log;
    FTDI instance;
    instance.EnableLog(log.path().c_str());
    instance.pages = smallImage().store();
    instance.setText(instance.linkName, "KAVLO");
    instance.setText(instance.linkSerial, "S1");
    // An earlier 16-byte download buffer with its flag set: pointer, length, capacity and flag
    // must all have changed after the decode.
    instance.dataBuffer = std::make_unique<unsigned char[]>(16);
    instance.dataLength.store(16);
    instance.dataCapacity.store(16);
    instance.dataIsDownload.store(true);

    ASSERT_TRUE(instance.decodeFieldsData());
    const Decoded expected = decode(instance.pages);
    const int length = instance.dataLength.load();
    ASSERT_EQ(length, static_cast<int>(expected.bytes.size()));
    ASSERT_TRUE(instance.dataBuffer);
    EXPECT_EQ(Bytes(instance.dataBuffer.get(), instance.dataBuffer.get() + length), expected.bytes);
    EXPECT_EQ(instance.dataBuffer[static_cast<size_t>(length)], 0);  // the extra byte
    // One byte more than the length, for the closing zero. An empty export therefore has capacity
    // 1, as the next test expects.
    EXPECT_EQ(instance.dataCapacity.load(), length + 1);
    EXPECT_FALSE(instance.dataIsDownload.load());
    EXPECT_EQ(instance.pages.size(), 4u);  // decoding leaves the store alone

    const std::vector<std::string> lines = {"decodeFieldsData start...", " Customer: C",
                                            "decode_data END. Buffer size: " + std::to_string(length)};
    EXPECT_EQ(decoderLines(log), lines);
}

TEST(DecodeFieldsData, WithoutAnInstrumentIdentityTheBufferIsEmpty)
{
    LogDir log;
    FTDI instance;
    instance.EnableLog(log.path().c_str());
    instance.pages = smallImage().store();
    instance.setText(instance.linkName, "KAVLO");
    // The serial stays unset, which is what makes the decode fail. The stale 99 shows that the
    // length is written on this path too.
    instance.dataLength.store(99);
    EXPECT_FALSE(instance.decodeFieldsData());
    EXPECT_EQ(instance.dataLength.load(), 0);
    EXPECT_TRUE(instance.dataBuffer);
    EXPECT_EQ(instance.dataCapacity.load(), 1);
    const std::vector<std::string> lines = {"decodeFieldsData start...", "decode_data END. Buffer size: 0"};
    EXPECT_EQ(decoderLines(log), lines);
}

TEST(DecodeFieldsData, AFailedDecodeStillHandsOverWhatWasWritten)
{
    FTDI instance;
    ImageBuilder image = smallImage();
    // The store holds pages 0 to 3 only, so following the link from page 1 to page 77 finds
    // nothing.
    image.next(1, 77);  // a customer chain into a missing page
    instance.pages = image.store();
    instance.setText(instance.linkName, "KAVLO");
    instance.setText(instance.linkSerial, "S1");
    EXPECT_FALSE(instance.decodeFieldsData());
    const Decoded expected = decode(instance.pages);
    // A false result does not mean an empty buffer: length and bytes must match what the reference
    // decoder wrote before it stopped on the same pages.
    ASSERT_EQ(instance.dataLength.load(), static_cast<int>(expected.bytes.size()));
    EXPECT_EQ(Bytes(instance.dataBuffer.get(), instance.dataBuffer.get() + instance.dataLength.load()),
              expected.bytes);
}

}  // namespace
