// The library's exported functions against the emulator behind the in-process
// driver (TESSAVO_DRIVER=sim): both generations' identification, downloads,
// uploads and aborts, and every fault once, as a host application meets them.
#include "sim_support.h"

#include "codec/image_files.h"
#include "sim/sample_database.h"
#include "usb/driver.h"

#include <algorithm>

namespace tessavo::simtest {
namespace {

// Runs the library's exported functions against an emulated instrument installed as its driver and
// judges them by return values, end texts, the bytes delivered and the frames the emulator
// received. A test normally calls use() to build an emulator from an option string and open it,
// then identifies with sendLink() or sendNewLink(), then starts a transfer. The fixture keeps a
// plain pointer to the emulator it has handed over, so a test can read the received codes and the
// instrument's contents afterwards; another use() replaces both driver and pointer. Faults are
// part of the option string and strike at a chosen request.
class InProcess : public LibraryFlow {
protected:
    // Puts an emulator with `options` behind the seam and opens it.
    void use(const std::string& options, bool openIt = true)
    {
        std::string why;
        auto d = sim::SimDriver::create(options, &why);
        ASSERT_TRUE(d) << why;
        // The pointer is taken before the move below, which leaves d empty. It does not own the
        // emulator.
        sim_ = d.get();
        setDriver(std::move(d));
        if (openIt) {
            ASSERT_TRUE(open());
        }
    }

    std::vector<int> codesReceived()
    {
        std::vector<int> codes;
        // The tests read front() as the first request and back() as the last, so the order of the
        // frames must be kept.
        for (const sim::ReceivedFrame& f : sim_->line().frames())
            codes.push_back(f.code());
        return codes;
    }

    size_t count(int code)
    {
        // One call, kept in a variable: begin() and end() must come from the same vector, and two
        // calls would give two.
        const auto codes = codesReceived();
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }

    std::string smallImageFile()
    {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(codec::writeImageFile(small_.path(), smallImage(), nullptr));
        return small_.path();
    }

    sim::SimDriver* sim_ = nullptr;
    TempFile small_{"small.pages"};
};

TEST_F(InProcess, IdentificationOfBothGenerations)
{
    use("gen=old");
    EXPECT_EQ(sendNewLink(), 0) << "the old firmware does not know the new link";
    EXPECT_EQ(sendLink(), 1);
    EXPECT_EQ(text(getLinkName), "KAVLO");
    EXPECT_EQ(text(getLinkVersion), "V1.6");
    EXPECT_EQ(text(getLinkSerial), "041234");
    EXPECT_EQ(getKavloVersion(), 10);

    use("gen=new,packet=128");
    EXPECT_EQ(sendNewLink(), 1);
    EXPECT_EQ(text(getLinkVersion), "2.1");
    EXPECT_EQ(ftdi.maxPacketSize.load(), 128);
    EXPECT_EQ(getKavloVersion(), 20);
    EXPECT_EQ(sendLink(), 1) << "the new firmware answers the old link too";
}

TEST_F(InProcess, OldDownloadOfAFewBlocks)
{
    use("gen=old,image=" + smallImageFile());
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
    // sendLink() accounts for 0x01, the download for the rest. The list is exact, so a single
    // repeated block request would show as a fifth 0x05.
    EXPECT_EQ(codesReceived(), (std::vector<int>{0x01, 0x04, 0x05, 0x05, 0x05, 0x05}));
}

TEST_F(InProcess, BothGenerationsGiveTheSameBytes)
{
    use("gen=old");
    ASSERT_EQ(sendLink(), 1);
    ASSERT_EQ(download(), "OK");
    // Copied before the reset, so the second download has something independent to be compared
    // with.
    const Bytes old = downloaded();
    resetLibrary();
    use("gen=new");
    ASSERT_EQ(sendNewLink(), 1);
    ASSERT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), old);
    // Without a minimum size two empty downloads would count as equal.
    EXPECT_GT(old.size(), 2000u);
    EXPECT_EQ(isNewMode(), 0);
    const auto codes = codesReceived();
    EXPECT_EQ(codes.front(), 0x21);
    EXPECT_EQ(codes[1], 0x24);
    EXPECT_EQ(codes[2], 0x81);
    EXPECT_EQ(codes.back(), 0x82);
    for (const sim::ReceivedFrame& f : sim_->line().frames())
        EXPECT_EQ(f.newFraming, f.code() != 0x21 && f.code() != 0x24 && f.code() != 0x81) << f.code();
}

TEST_F(InProcess, OldUploadWritesTheEncodedImage)
{
    use("gen=old,image=none");
    ASSERT_EQ(sendLink(), 1);
    const Bytes import = sim::exportStream(smallImage(), "KAVLO", "041234");
    ASSERT_EQ(setKavloData(const_cast<unsigned char*>(import.data()), static_cast<int>(import.size())),
              static_cast<int>(import.size()));
    ASSERT_EQ(startTransferToKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK");
    std::set<int> encodedBlocks;
    // Four pages make a block: pages 4 to 7 all give block 1. The sets are compared whole, so a
    // block written without an encoded page fails as much as a missing one.
    for (const auto& [number, page] : ftdi.pages)
        encodedBlocks.insert(number / 4);
    sim_->line().inspect([&](const sim::Instrument& in) {
        EXPECT_EQ(in.writtenBlocks(), encodedBlocks);
        EXPECT_EQ(in.reinitCount(), 1);
        for (const auto& [number, page] : ftdi.pages) {
            auto it = in.image().find(number);
            if (it == in.image().end()) {
                ADD_FAILURE() << "page " << number << " not written";
                // Goes on to the next page, so that each missing page is reported and the end
                // iterator is not dereferenced below.
                continue;
            }
            EXPECT_EQ(std::memcmp(it->second.data.get(), page.data.get(), 32), 0) << number;
        }
        return 0;
    });
    EXPECT_EQ(codesReceived().back(), 0xA3);
    // What went in comes out again.
    resetLibrary();
    // use() is not called again, so this is the same emulator, still holding the uploaded pages.
    ASSERT_TRUE(open());
    ASSERT_EQ(sendLink(), 1);
    ASSERT_EQ(download(), "OK");
    const Bytes back = downloaded();
    const std::string customer = "Pek";
    EXPECT_NE(std::search(back.begin(), back.end(), customer.begin(), customer.end()), back.end());
}

TEST_F(InProcess, NewUploadWithThePreparation)
{
    TempFile stored("upload.bin");
    use("gen=new,packet=64,prepare=3000,upload=" + stored.path());
    ASSERT_EQ(sendNewLink(), 1);
    Bytes data(1000);
    // The cast wraps at 256: index 36 gives 255, index 37 gives 6. Values repeat only after 256
    // bytes, so exchanged or lost frames of 54 bytes change the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(upload(data), "OK");
    sim_->line().inspect([&](const sim::Instrument& in) {
        EXPECT_EQ(in.lastUpload(), data);
        return 0;
    });
    EXPECT_EQ(count(0x29), 1u);
    // 18 full frames carry 972 bytes and the nineteenth the last 28.
    EXPECT_EQ(count(0x2C), 19u) << "1000 bytes in frames of 64 - 10";
    for (const sim::ReceivedFrame& f : sim_->line().frames())
        EXPECT_LE(f.bytes.size(), 64u);
    EXPECT_EQ(isNewMode(), 0);
}

TEST_F(InProcess, AbortsOfBothGenerations)
{
    // A long stream in small frames: the abort comes while it runs.
    TempFile big("stream.bin");
    const Bytes stream(60000, 0x5A);
    ASSERT_TRUE(codec::writeBinaryFile(big.path(), stream.data(), stream.size(), nullptr));
    use("gen=new,chunk=20,stream=" + big.path());
    ASSERT_EQ(sendNewLink(), 1);
    abortAt(sim_->line(), 0x25, 10);
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORT requested.");
    EXPECT_EQ(count(0x28), 1u);
    EXPECT_EQ(codesReceived().back(), 0x82);
    EXPECT_EQ(isNewMode(), 0);

    resetLibrary();
    // Each answer takes the instrument half a second (10 ms at this scale):
    // the abort comes long before the 29th block, also on a busy machine.
    use("gen=old,delay=500");
    ASSERT_EQ(sendLink(), 1);
    abortAt(sim_->line(), 0x05, 3);
    ASSERT_EQ(startTransferFromKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORTED");
}

// ---- faults, each once ------------------------------------------------------

struct DownloadFault {
    // Besides configuring the emulator, the text decides which link call the test makes.
    const char* options;
    const char* end;
    bool sameData;  // the download still delivers the whole database
};

class InProcessFaults : public InProcess, public ::testing::WithParamInterface<DownloadFault> {};

TEST_P(InProcessFaults, DownloadEndsAsTheLibraryPromises)
{
    const DownloadFault& c = GetParam();
    // Read from the options themselves, so a row cannot name one generation and be identified as
    // the other.
    const bool newGen = std::string(c.options).find("gen=new") != std::string::npos;
    use(std::string(c.options) + ",image=" + smallImageFile());
    ASSERT_EQ(newGen ? sendNewLink() : sendLink(), 1);
    EXPECT_EQ(download(), c.end);
    // False means the data is not compared, not that it must differ.
    if (c.sameData) {
        EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
    }
}

// A fault names a request code and which occurrence it hits: drop@0x05#2 loses something at the
// second block request. Single faults of this kind are recovered from and the data stays whole.
// The row with #4+ names no code and stays silent from the fourth frame on, so repeating the
// request does not help and the download ends with a timeout.
INSTANTIATE_TEST_SUITE_P(
    Table, InProcessFaults,
    ::testing::Values(DownloadFault{"gen=old,fault=silence@0x05#2", "OK", true},
                      DownloadFault{"gen=old,fault=drop@0x05#2", "OK", true},
                      DownloadFault{"gen=old,fault=badsum@0x05#3", "OK", true},
                      DownloadFault{"gen=old,fault=bytewise@0x05#2", "OK", true},
                      DownloadFault{"gen=old,fault=silence@#4+", "ERR: Get PAGE timeout", false},
                      DownloadFault{"gen=new,chunk=40,fault=drop@0x25#2", "OK", true},
                      // A request the instrument never saw: the resend repeats
                      // the frame before it, and the library stores it twice.
                      DownloadFault{"gen=new,chunk=40,fault=silence@0x25#2", "OK", false},
                      DownloadFault{"gen=new,chunk=40,fault=error@0x25#3", "OK - Transfer ABORTED", false},
                      DownloadFault{"gen=new,fault=silence@0x81", "ERR: Switch to NEW mode failed.", false},
                      DownloadFault{"gen=old,fault=unplug@0x05#2", "ERR: USB not initialized error", false}));

TEST_F(InProcess, UploadErrorAnswers)
{
    use("gen=new,prepare=500,fault=error@0x2C#2");
    ASSERT_EQ(sendNewLink(), 1);
    EXPECT_EQ(upload(Bytes(2000, 1)), "Error from KAVLO!");
    EXPECT_EQ(isNewMode(), 0) << "the instrument is switched back";
    EXPECT_EQ(codesReceived().back(), 0x82);

    const Bytes import = sim::exportStream(smallImage(), "KAVLO", "041234");
    // The two old-generation cases bracket the retry limit: five errors on the first 0x03 are
    // survived, six starting at the second 0x03 end the upload.
    use("gen=old,image=none,fault=error@0x03#1*5");
    ASSERT_EQ(sendLink(), 1);
    ASSERT_EQ(setKavloData(const_cast<unsigned char*>(import.data()), static_cast<int>(import.size())),
              static_cast<int>(import.size()));
    ASSERT_EQ(startTransferToKavlo(), 1);
    EXPECT_EQ(waitForEnd(), "OK") << "five errors, then the block is written";
    use("gen=old,image=none,fault=error@0x03#2*6");
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(upload(import), "ERR: KAVLO reported error while writing page");
}

// A data frame's answer spoilt on its way (a bad checksum, a frame nobody
// asked for in front of it): the upload starts over, and the instrument holds
// the buffer exactly once.
TEST_F(InProcess, NewUploadWithASpoiltAnswerHoldsTheBufferOnce)
{
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 11 + 5);
    for (const char* fault : {"badsum@0x2C#2", "unsolicited/0x26@0x2C#3", "unsolicited@0x2C#4", "drop@0x2C#5"}) {
        SCOPED_TRACE(fault);
        use(std::string("gen=new,fault=") + fault);
        ASSERT_EQ(sendNewLink(), 1);
        EXPECT_EQ(upload(data), "OK");
        sim_->line().inspect([&](const sim::Instrument& in) {
            EXPECT_EQ(in.lastUpload().size(), data.size());
            EXPECT_TRUE(in.lastUpload() == data);
            EXPECT_EQ(in.uploadCount(), 1);
            return 0;
        });
        EXPECT_EQ(count(0x29), 2u);
    }
}

// A progress report nobody asked for, during a download or an upload: the
// transfer ends as it would without it, and nothing of it is left for the
// commands after it, nor after a reset and a reopen.
TEST_F(InProcess, AnUnsolicitedProgressReportLeavesNothingBehind)
{
    Bytes data(2000, 0x3C);
    for (const bool up : {false, true}) {
        SCOPED_TRACE(up ? "upload" : "download");
        use(std::string("gen=new,chunk=40,image=") + smallImageFile() +
            (up ? ",fault=unsolicited@0x2C#3" : ",fault=unsolicited@0x25#3"));
        ASSERT_EQ(sendNewLink(), 1);
        if (up) {
            EXPECT_EQ(upload(data), "OK");
        } else {
            EXPECT_EQ(download(), "OK");
            EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
        }
        EXPECT_EQ(sendNewLink(), 1);
        EXPECT_NE(sendNewDbStatus(), -1);
        EXPECT_EQ(sendLink(), 1);
    }
    // The report comes right after the answer, when nothing waits for it.
    // It leads the answer by 20 ms: real milliseconds here, so that the
    // library has taken the report before the answer arrives also on a busy
    // machine.
    setTimeScale(testScale(1));
    use("gen=new,fault=unsolicited@0x21#1");
    EXPECT_EQ(sendNewLink(), 0) << "the report ends the wait";
    setTimeScale(testScale(0.02));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resetLibrary();
    ASSERT_TRUE(open());
    EXPECT_EQ(sendNewLink(), 1);
    EXPECT_NE(sendNewDbStatus(), -1);
}

TEST_F(InProcess, AnswersSplitDoubledOrPrecededStillIdentify)
{
    use("gen=old,fault=bytewise@0x01#1,fault=double@0x01#2,fault=unsolicited@0x01#3");
    EXPECT_EQ(sendLink(), 1) << "a byte a read";
    EXPECT_EQ(sendLink(), 1) << "the second frame of a read is dropped";
    // The answer comes 20 ms after the unsolicited frame: real milliseconds
    // here, not a fraction of one, so that the library has read the first
    // before the second arrives also on a busy machine.
    setTimeScale(testScale(1));
    EXPECT_EQ(sendLink(), 0) << "the unsolicited frame ends the wait first";
    EXPECT_EQ(ftdi.lastResponse.load(), 0xA0);
    setTimeScale(testScale(0.02));
    EXPECT_EQ(sendLink(), 1);
}

TEST_F(InProcess, ALostLinkComesBackWithTheNextOpen)
{
    use("gen=new,fault=unplug@0x21#2");
    EXPECT_EQ(sendNewLink(), 1);
    EXPECT_EQ(sendNewLink(), 0);
    // The loss is noticed on another thread, so the state is polled, for at least two seconds
    // before giving up.
    for (int i = 0; i < 2000 && isInitialized(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(isInitialized(), 0) << "the receive thread saw the I/O error";
    ASSERT_TRUE(open());
    // This is the third 0x21; the fault was bound to the second, so the same emulator answers
    // again.
    EXPECT_EQ(sendNewLink(), 1);
}

TEST_F(InProcess, LineTimingCarriesADownload)
{
    use("gen=new,timing,image=" + smallImageFile());
    ASSERT_EQ(sendNewLink(), 1);
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
}

TEST_F(InProcess, ChosenByTheDriverString)
{
    std::string why;
    // This test goes round use(), so sim_ stays null and codesReceived() and count() must not be
    // called in it.
    auto chosen = selectDriver("sim:gen=old,serial=77", &why);
    EXPECT_TRUE(why.empty()) << why;
    setDriver(std::move(chosen));
    ASSERT_TRUE(open());
    EXPECT_EQ(sendLink(), 1);
    EXPECT_EQ(text(getLinkSerial), "77");
    // Only the message matters here: it has to quote the option that was refused.
    selectDriver("sim:gen=purple", &why);
    EXPECT_NE(why.find("gen=purple"), std::string::npos) << why;
}

}  // namespace
}  // namespace tessavo::simtest
