// The commands end to end against the instrument emulator behind the driver
// seam: identification of both generations, the page commands over a whole
// image and a block written back, the database stream around both mode
// switches, an upload's preparation and data frames, and the preparation
// ended by an abort and by its time-out.
#include "codec/image_files.h"
#include "core/clock.h"
#include "core/globals.h"
#include "protocol_support.h"
#include "sim/sample_database.h"
#include "sim/sim_driver.h"
#include "tessavo/communication.h"
#include "tests/slowness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

using protocol_test::Bytes;
using protocol_test::LogDir;
using protocol_test::WhilePreparing;

namespace {

class Emulator : public ::testing::Test {
protected:
    void SetUp() override { tessavo::setTimeScale(tessavo::testScale(0.02)); }

    // The ftdi object is shared by the tests, so mode, pages, buffer and lengths go back to their
    // idle values; what stayed would reach the next test. Removing a file that was never created
    // is no error.
    void TearDown() override
    {
        setOldMode();
        resetLibrary();
        ftdi.EnableLog("");
        ftdi.abortRequested.store(false);
        ftdi.pages.clear();
        ftdi.dataBuffer.reset();
        ftdi.dataCapacity.store(0);
        ftdi.dataIsDownload.store(false);
        ftdi.dataReceived.store(0);
        ftdi.dataLength.store(0);
        ftdi.maxPacketSize.store(0);
        ftdi.newLink.store(false);
        // The scale stays: a receive thread waiting at full scale would make
        // the next test's first command time out.
        for (const auto& path : files_)
            std::filesystem::remove(path);
    }

    // Installs a fresh emulator with these options and opens the port on it. It can be called
    // again within a test to swap the instrument. A failed ASSERT leaves only this function, not
    // the test that called it.
    void use(const std::string& options)
    {
        std::string why;
        auto d = tessavo::sim::SimDriver::create(options, &why);
        ASSERT_TRUE(d) << why;
        // The pointer is taken before ownership moves to the library. It only observes, and is
        // good only as long as this driver stays installed.
        sim_ = d.get();
        tessavo::setDriver(std::move(d));
        ftdi.EnableLog(logs.path().c_str());
        char name[128];
        int length = 0;
        ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
        logs.mark();
    }

    // Only reserves a name, beside the log path and numbered to keep names within a test apart.
    // The test or the emulator creates the file, and TearDown removes it.
    std::string file(const std::string& name)
    {
        const auto path = std::filesystem::path(logs.path()).parent_path() /
                          ("tessavo-proto-emu-" + std::to_string(files_.size()) + "-" + name);
        files_.push_back(path.string());
        return path.string();
    }

    // Codes the emulator received and whether each came with a two-byte
    // length field.
    std::vector<std::pair<int, bool>> received()
    {
        std::vector<std::pair<int, bool>> out;
        for (const auto& f : sim_->line().frames())
            out.emplace_back(f.code(), f.newFraming);
        return out;
    }

    // The getter is told one byte less than the zeroed buffer holds, so the text stays terminated
    // even when all 127 bytes are filled.
    static std::string text(int (*getter)(char*, int))
    {
        char buffer[128] = {};
        getter(buffer, sizeof buffer - 1);
        return buffer;
    }

    LogDir logs;
    tessavo::sim::SimDriver* sim_ = nullptr;
    std::vector<std::string> files_;
};


TEST_F(Emulator, BothGenerationsIdentify)
{
    use("gen=old,name=AB12,serial=S/N 4711");
    EXPECT_EQ(sendNewLink(), 0) << "the old firmware does not answer the new link";
    EXPECT_EQ(sendLink(), 1);
    EXPECT_EQ(text(getLinkName), "AB12");
    EXPECT_EQ(text(getLinkVersion), "V1.6");
    EXPECT_EQ(text(getLinkSerial), "S/N 4711");
    EXPECT_EQ(getKavloVersion(), 10);
    EXPECT_FALSE(ftdi.newLink.load());

    // The second call replaces the old instrument, so the values checked below must come from a
    // new identification, not from the first one.
    use("gen=new,name=CD34,serial=99,packet=64");
    EXPECT_EQ(sendNewLink(), 1);
    EXPECT_EQ(text(getLinkVersion), "2.1");
    EXPECT_EQ(text(getLinkSerial), "99");
    EXPECT_EQ(ftdi.maxPacketSize.load(), 64);
    EXPECT_EQ(getKavloVersion(), 20);
    EXPECT_TRUE(ftdi.newLink.load());
    // The old link also works on the new firmware. It clears newLink and brings the version in its
    // own form, V2.1 instead of 2.1, but leaves the packet size learned before.
    EXPECT_EQ(sendLink(), 1);
    EXPECT_FALSE(ftdi.newLink.load());
    EXPECT_EQ(ftdi.maxPacketSize.load(), 64);
    EXPECT_EQ(text(getLinkVersion), "V2.1");
}

TEST_F(Emulator, TheWholeImageArrivesPageByPage)
{
    use("gen=old");
    const PageStore image = tessavo::sim::sampleImage();
    ASSERT_TRUE(ftdi.sendStartTransfer());
    int blocks = 0;
    int r = ftdi.sendNextPage();
    // 0x02 means a block arrived. The limit of 3000 keeps a stream that never ends from hanging
    // the test.
    for (; r == 0x02 && blocks < 3000; r = ftdi.sendNextPage())
        ++blocks;
    EXPECT_EQ(r, 0x14);
    ASSERT_GT(blocks, 0);
    EXPECT_EQ(getLastPage(), blocks - 1);
    // One request brings four pages of 32 bytes, while getLastPage counts blocks from 0; hence
    // four times the blocks here and blocks - 1 above.
    EXPECT_EQ(ftdi.pages.size(), static_cast<size_t>(4 * blocks));
    for (const auto& [number, page] : image) {
        const auto found = ftdi.pages.find(number);
        ASSERT_NE(found, ftdi.pages.end()) << "page " << number;
        ASSERT_EQ(found->second.length, 32);
        EXPECT_EQ(std::memcmp(found->second.data.get(), page.data.get(), 32), 0) << "page " << number;
    }
    EXPECT_EQ(ftdi.sendLastPage(), 0x14) << "the end answer is repeated";

    ftdi.pages.clear();
    // The argument is a block number: block 1 holds pages 4 to 7, so page 4 is the first one
    // compared.
    EXPECT_TRUE(ftdi.getOnePage(1));
    EXPECT_EQ(ftdi.pages.size(), 4u);
    EXPECT_EQ(std::memcmp(ftdi.pages.at(4).data.get(), image.at(4).data.get(), 32), 0);
}

TEST_F(Emulator, AWrittenBlockReadsBack)
{
    use("gen=old");
    unsigned char bytes[32];
    for (int n = 0; n < 3; ++n) {  // page 3 absent: it goes out as 0xFF
        for (int i = 0; i < 32; ++i)
            bytes[i] = static_cast<unsigned char>(n * 32 + i);
        tessavo::insertPage(ftdi.pages, 8 + n, bytes, 32);
    }
    // Writing takes the number of the first page, 8, while reading back takes the block number, 8
    // / 4 = 2. Of pages 8 to 11 only the last is missing, which the log line confirms.
    EXPECT_EQ(ftdi.sendOnePage(8), 0x03);
    EXPECT_EQ(logs.count("page 11 not found in MemBuff"), 1u);
    EXPECT_TRUE(ftdi.reinitKavlo());

    // The pages just written are dropped first; otherwise the comparison could succeed on the
    // local copies.
    ftdi.pages.clear();
    ASSERT_TRUE(ftdi.getOnePage(2));
    for (int n = 0; n < 3; ++n)
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(ftdi.pages.at(8 + n).data[i], n * 32 + i) << n << " " << i;
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(ftdi.pages.at(11).data[i], 0xFF);
}

// The framing follows the switches: status and switch in one-byte lengths,
// the data requests and the switch back in two-byte lengths, then one-byte
// lengths again. The end of data comes a byte per read.
TEST_F(Emulator, TheDatabaseStreamAroundBothSwitches)
{
    Bytes stream(1000);
    // Values wrap at 256 and repeat only every 256 bytes, so a 100-byte chunk that is lost,
    // doubled or swapped changes the comparison.
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<unsigned char>(i * 7);
    const std::string streamFile = file("stream.bin");
    ASSERT_TRUE(tessavo::codec::writeBinaryFile(streamFile, stream.data(), stream.size(), nullptr));
    // 1000 bytes in chunks of 100 take ten data requests, so the eleventh 0x25 is the one answered
    // with the end of data, and the fault is set on that one.
    use("gen=new,stream=" + streamFile + ",chunk=100,fault=bytewise@0x25#11");
    ftdi.dataBuffer = std::make_unique<unsigned char[]>(kDataBufferCapacity);
    ftdi.dataCapacity.store(kDataBufferCapacity);
    ftdi.dataIsDownload.store(true);
    ftdi.dataReceived.store(0);
    ftdi.dataLength.store(kDataBufferCapacity);

    EXPECT_EQ(sendNewDbStatus(), 99);
    ASSERT_EQ(sendSwitchModeNew(), 1);
    int frames = 0;
    int r = ftdi.sendGetDbData();
    for (; r == 0x25 && frames < 100; r = ftdi.sendGetDbData())
        ++frames;
    EXPECT_EQ(r, 0x26);
    EXPECT_EQ(frames, 10);
    ASSERT_EQ(getKavDataLength(), 1000);
    EXPECT_EQ(std::memcmp(ftdi.dataBuffer.get(), stream.data(), stream.size()), 0);
    EXPECT_EQ(sendSwitchModeOld(), 1);
    EXPECT_EQ(sendLink(), 1);

    std::vector<std::pair<int, bool>> expected = {{0x24, false}, {0x81, false}};
    // Ten requests for data and one for the end, each in the two-byte framing.
    for (int i = 0; i < 11; ++i)
        expected.emplace_back(0x25, true);
    expected.emplace_back(0x82, true);
    expected.emplace_back(0x01, false);
    EXPECT_EQ(received(), expected);
}

TEST_F(Emulator, AnUploadAfterThePreparation)
{
    const std::string uploadFile = file("upload.bin");
    use("gen=new,packet=64,prepare=1500,upload=" + uploadFile);
    // The link comes first because it supplies the packet size of 64, from which the preparation
    // derives its transfer length.
    ASSERT_EQ(sendNewLink(), 1);
    Bytes data(200);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(255 - i);
    // The data has to be in place before the preparation, which reports its length as the buffer
    // length.
    ASSERT_EQ(ftdi.SetKavloData(data.data(), static_cast<int>(data.size())), 200);

    int bufferLength = 0;
    int transferLength = 0;
    ASSERT_TRUE(ftdi.sendWritePrepare(bufferLength, transferLength));
    EXPECT_EQ(bufferLength, 200);
    EXPECT_EQ(transferLength, 54);
    ASSERT_EQ(sendSwitchModeNew(), 1);
    // Frames start at 0, 54, 108 and 162. The last is cut to 200 - 162 = 38 bytes, which leaves
    // the position at 199. The step is known to be 54 here; a step of 0 would never finish.
    for (int at = 0; at < bufferLength; at += transferLength)
        ASSERT_EQ(ftdi.sendWriteData(at, std::min(transferLength, bufferLength - at)), 0x2C) << at;
    EXPECT_EQ(getLastPage(), 199);
    // The end of data goes out while still in the new mode, and the stored file is compared only
    // after it.
    EXPECT_TRUE(ftdi.sendEndData());
    EXPECT_EQ(sendSwitchModeOld(), 1);

    Bytes stored;
    ASSERT_TRUE(tessavo::codec::readBinaryFile(uploadFile, stored, nullptr));
    EXPECT_EQ(stored, data);
    EXPECT_EQ(logs.count("   ... OK    buffLen = 200 transferLen = 54"), 1u);
}

// Each wait lasts a second: the abort, set at once, ends the first.
TEST_F(Emulator, ThePreparationEndedByAnAbort)
{
    use("gen=new,prepare=100000000");
    tessavo::setTimeScale(0.5);
    int bufferLength = 0;
    int transferLength = 0;
    bool ready = true;
    {
        WhilePreparing host([] { setAbort(); });
        ready = ftdi.sendWritePrepare(bufferLength, transferLength);
    }
    EXPECT_FALSE(ready);
    EXPECT_EQ(logs.count("waiting for PREPARE... "), 0u);
    tessavo::setTimeScale(tessavo::testScale(0.02));
    EXPECT_TRUE(ftdi.sendAbortData()) << "the instrument takes the abort";
    EXPECT_EQ(isAbort(), 0);
}

TEST_F(Emulator, ThePreparationGivesUpAfterFourHundredSeconds)
{
    use("gen=new,prepare=100000000");
    int bufferLength = 0;
    int transferLength = 0;
    bool ready = true;
    {
        // Speeding up only once the wait has begun leaves the opening exchange with the emulator
        // its normal time.
        WhilePreparing faster([] { tessavo::setTimeScale(0.001); });
        ready = ftdi.sendWritePrepare(bufferLength, transferLength);
    }
    EXPECT_FALSE(ready);
    // 200 waits of 2 seconds make the 400 seconds at full scale.
    EXPECT_EQ(logs.count("waiting for PREPARE... "), 200u);
}

}  // namespace
