// The emulated instrument at the driver seam, frame by frame: what each
// generation answers, in which framing, what it stores, and the faults.
#include "sim_support.h"

#include "codec/image_files.h"
#include "sim/sample_database.h"

#include <atomic>
#include <cstring>

namespace tessavo::simtest {
namespace {

// Checks the emulated instrument by talking to it as a host would, one frame at a time. A Wire is
// built from an option string. Its ask() sends a command and returns the content of the answer,
// send() and take() work with raw frames where framing or timing matters, and inspect() looks at
// the instrument's stored state. Database transfers follow a fixed order: send 0x81, take its
// answer, change the baud rate, then use the new framing until 0x82 leads back. Waits are scaled
// to a hundredth in this fixture, and the scale goes back to 0 afterwards because it outlives the
// test.
class SimModel : public ::testing::Test {
protected:
    void SetUp() override { setTimeScale(0.01); }
    void TearDown() override { setTimeScale(0); }
};

// One option string and its expected verdict. The text in whyContains is looked for in the reason
// when the string is refused, so accepted rows leave it empty.
struct OptionCase {
    const char* text;
    bool ok;
    const char* whyContains;
};

class SimOptionText : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SimOptionText, IsParsedOrRefusedWithAReason)
{
    sim::Options o;
    std::string why;
    EXPECT_EQ(sim::parseOptions(GetParam().text, o, &why), GetParam().ok) << why;
    if (!GetParam().ok) {
        EXPECT_NE(why.find(GetParam().whyContains), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimOptionText,
    ::testing::Values(OptionCase{"", true, ""}, OptionCase{"gen=old,packet=64,chunk=10,timing,checkbaud", true, ""},
                      OptionCase{"old,name=X,serial=1,version=9.9,image=none,status=40", true, ""},
                      OptionCase{"fault=drop@0x05#3,fault=error@0x03#2*5,fault=silence@#4+", true, ""},
                      OptionCase{"fault=unsolicited/0x55@0x25", true, ""},
                      OptionCase{"gen=mid", false, "gen=mid"}, OptionCase{"packet=x", false, "packet=x"},
                      OptionCase{"fault=boom", false, "unknown kind"},
                      OptionCase{"fault=error@0x01", false, "error answers"},
                      OptionCase{"fault=drop@#0", false, "#N"}, OptionCase{"fault=drop/3@0x05", false, "frame code"},
                      OptionCase{"frobnicate=1", false, "unknown sim option"},
                      OptionCase{"mode=new,fault=corrupt@0x03#5,fault=forget@0x2C", true, ""},
                      OptionCase{"mode=new,gen=old", false, "no new mode"}, OptionCase{"mode=up", false, "mode=up"},
                      OptionCase{"fault=corrupt@0x05", false, "store"},
                      OptionCase{"checkbaud=maybe", false, "checkbaud=maybe"},
                      OptionCase{"usb-serial=FT4X-91,location=0xFFFFFFFF,replug=0,arrive=5,leave=6", true, ""},
                      OptionCase{"usb-serial=SIXTEEN-LETTERS!", false, "1 to 15"},
                      OptionCase{"usb-serial=A B", false, "no spaces"}, OptionCase{"usb-serial=", false, "1 to 15"},
                      OptionCase{"location=0x100000000", false, "0xFFFFFFFF"},
                      OptionCase{"location=-1", false, "location=-1"},
                      OptionCase{"replug=-5", false, "replug=-5"},
                      OptionCase{"arrive=100,leave=100", false, "leaves after it arrives"}));

// The number after # is the first frame hit and the one after * is how many are hit. A plus sign
// means without end, held as count -1, and a missing code is held as -1, which matches any
// command.
TEST(SimOptionText, FaultTriggersCountPerCodeOrOverall)
{
    sim::Fault f;
    ASSERT_TRUE(sim::parseFault("error@0x03#2*5", f, nullptr));
    EXPECT_EQ(f.kind, sim::FaultKind::Error);
    EXPECT_EQ(f.code, 3);
    EXPECT_EQ(f.first, 2);
    EXPECT_EQ(f.count, 5);
    ASSERT_TRUE(sim::parseFault("badsum@#4+", f, nullptr));
    EXPECT_EQ(f.code, -1);
    EXPECT_EQ(f.first, 4);
    EXPECT_EQ(f.count, -1);
    // The same Fault is parsed into again, so first going from 4 back to 1 shows that a text
    // without # resets the trigger to its default: from the first frame on, without end.
    ASSERT_TRUE(sim::parseFault("bytewise@0x01", f, nullptr));
    EXPECT_EQ(f.first, 1);
    EXPECT_EQ(f.count, -1);
}

struct IdentCase {
    const char* options;
    int code;
    const char* answer;  // nullptr: no answer
};

class SimIdentification : public SimModel, public ::testing::WithParamInterface<IdentCase> {};

// A command unknown to a generation gets silence, which ask() reports as empty content. Otherwise
// the answer repeats the command code and carries the text with a closing zero.
TEST_P(SimIdentification, EachGenerationAnswersItsOwn)
{
    Wire w(GetParam().options);
    const Bytes got = w.ask({static_cast<unsigned char>(GetParam().code)});
    if (GetParam().answer == nullptr) {
        EXPECT_TRUE(got.empty());
        return;
    }
    Bytes want{static_cast<unsigned char>(GetParam().code)};
    const Bytes text = bytesOf(GetParam().answer);
    want.insert(want.end(), text.begin(), text.end());
    want.push_back(0);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Table, SimIdentification,
                         ::testing::Values(IdentCase{"gen=old", 0x01, "KAVLO V1.6 041234"},
                                           IdentCase{"gen=old", 0x21, nullptr},
                                           IdentCase{"gen=old", 0x24, nullptr},
                                           IdentCase{"gen=old", 0x29, nullptr},
                                           IdentCase{"gen=new", 0x01, "KAVLO V2.1 041234"},
                                           IdentCase{"gen=new", 0x21, "KAVLO,2.1,041234,256"},
                                           IdentCase{"gen=new,name=K2,serial=S9,packet=64,version=3.0", 0x21,
                                                     "K2,3.0,S9,64"}));

// A page missing from the store reads as 32 bytes of 0xFF, the same bytes the instrument sends for
// it, so absent and present pages can be compared alike.
Bytes pageBytes(const PageStore& image, int page)
{
    Bytes b(32, 0xFF);
    auto it = image.find(page);
    if (it != image.end())
        std::memcpy(b.data(), it->second.data.get(), 32);
    return b;
}

// Builds the content of a block answer: code 0x02, the block number with its high byte first, then
// four pages of 32 bytes, 131 bytes in all. Block 5 covers pages 20 to 23.
Bytes blockOf(const PageStore& image, int block)
{
    Bytes b{0x02, static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block & 0xFF)};
    for (int s = 0; s < 4; ++s) {
        const Bytes p = pageBytes(image, block * 4 + s);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Writes the small image to a file for the instrument to load and keeps a copy in image_, from
// which the tests work out the expected blocks. The base SetUp runs first, so the time scale is
// set before a test builds its Wire.
class SimPages : public SimModel {
protected:
    void SetUp() override
    {
        SimModel::SetUp();
        image_ = smallImage();
        ASSERT_TRUE(codec::writeImageFile(file_.path(), image_, nullptr));
    }
    TempFile file_{"small.pages"};
    PageStore image_;
};

TEST_F(SimPages, OldDownloadServesTheImageBlockByBlock)
{
    // Both generations must serve the block protocol alike.
    for (const char* gen : {"gen=old", "gen=new"}) {
        SCOPED_TRACE(gen);
        Wire w(std::string(gen) + ",image=" + file_.path());
        EXPECT_EQ(w.ask({0x04}), Bytes{0x04});
        EXPECT_EQ(w.ask({0x05}), blockOf(image_, 0));
        EXPECT_EQ(w.ask({0x05}), blockOf(image_, 1));
        // 0x06 repeats the block sent last without moving on, so the next 0x05 gives block 2.
        EXPECT_EQ(w.ask({0x06}), blockOf(image_, 1)) << "the last block again";
        const Bytes last = w.ask({0x05});
        EXPECT_EQ(last, blockOf(image_, 2));
        // One code byte, two for the block number and 128 of data. Block 2 covers pages 8 to 11,
        // so its last 32 bytes belong to page 11.
        ASSERT_EQ(last.size(), 131u);
        EXPECT_EQ(Bytes(last.end() - 32, last.end()), Bytes(32, 0xFF)) << "page 11 is absent";
        // Past the last block the answer is 0x14, and a repeat request gets that end answer too
        // rather than the last block.
        EXPECT_EQ(w.ask({0x05}), Bytes{0x14});
        EXPECT_EQ(w.ask({0x06}), Bytes{0x14});
        // A request by number works even after the sequential download has ended.
        EXPECT_EQ(w.ask({0x02, 0x00, 0x01}), blockOf(image_, 1)) << "one block by number";
        EXPECT_EQ(w.ask({0x04}), Bytes{0x04});
        EXPECT_EQ(w.ask({0x05}), blockOf(image_, 0)) << "a new start begins at block 0";
    }
}

TEST_F(SimPages, OldUploadStoresBlocksAndReinitialises)
{
    TempFile saved("saved.pages");
    Wire w("gen=old,image=" + file_.path() + ",save=" + saved.path());
    // A block write has the layout of a block answer with 0x03 as its code. The data bytes count
    // up from 0 to 127, so a page stored in the wrong place would not match.
    Bytes write{0x03, 0x00, 0x05};
    for (int i = 0; i < 128; ++i)
        write.push_back(static_cast<unsigned char>(i));
    EXPECT_EQ(w.ask(write), Bytes{0x03});
    Bytes outOfRange{0x03, 0x08, 0x00};
    outOfRange.insert(outOfRange.end(), 128, 0x11);
    EXPECT_EQ(w.ask(outOfRange), Bytes{0xF3}) << "block 2048 is beyond the memory";
    Bytes shortWrite{0x03, 0x00, 0x06, 1, 2, 3};
    EXPECT_TRUE(w.ask(shortWrite).empty()) << "a block write without its 128 bytes is not understood";
    w.inspect([&](const sim::Instrument& in) {
        // The refused block 2048 and the short write must leave no trace in the set of written
        // blocks.
        EXPECT_EQ(in.writtenBlocks(), std::set<int>{5});
        for (int s = 0; s < 4; ++s)
            EXPECT_EQ(pageBytes(in.image(), 20 + s), Bytes(write.begin() + 3 + 32 * s, write.begin() + 35 + 32 * s));
        EXPECT_EQ(pageBytes(in.image(), 0), pageBytes(image_, 0)) << "unwritten blocks stay";
        return 0;
    });
    // Overwrite the customer's page with a renamed copy: the re-initialised
    // instrument streams the new name.
    Bytes block0 = blockOf(image_, 0);
    // The expected answer turns into a write command by changing its first byte, since the rest of
    // the layout is the same.
    block0[0] = 0x03;
    const int customerPage = 2;
    const std::string renamed = "Pekarna Novak";
    // The name field starts at byte 8 of page 2, which is offset 3 + 64 + 8 = 75 in the frame. All
    // 24 bytes are cleared first, so that the 13 letters of the new name are not followed by the
    // rest of a longer old one.
    std::memset(block0.data() + 3 + 32 * customerPage + 8, 0, 24);
    std::memcpy(block0.data() + 3 + 32 * customerPage + 8, renamed.data(), renamed.size());
    EXPECT_EQ(w.ask(block0), Bytes{0x03});
    // 0xA3 re-initialises the instrument, which rebuilds its stream from the changed image and
    // saves the image to the file.
    EXPECT_EQ(w.ask({0xA3}), Bytes{0xA3});
    w.inspect([&](const sim::Instrument& in) {
        EXPECT_EQ(in.reinitCount(), 1);
        const Bytes& s = in.stream();
        EXPECT_NE(std::search(s.begin(), s.end(), renamed.begin(), renamed.end()), s.end());
        EXPECT_EQ(s, sim::exportStream(in.image(), "KAVLO", "041234"));
        return 0;
    });
    PageStore reread;
    ASSERT_TRUE(codec::readImageFile(saved.path(), reread, nullptr));
    // Page 21 is the second page of block 5, bytes 32 to 63 of the data written, which lie at
    // offsets 35 to 66 of the frame.
    EXPECT_EQ(pageBytes(reread, 21), Bytes(write.begin() + 35, write.begin() + 67)) << "saved at re-initialisation";
}

class SimDatabase : public SimModel {};

TEST_F(SimDatabase, NewDownloadStreamsTheExportOfItsImage)
{
    Wire w("gen=new,chunk=100");
    const Bytes stream = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    // More than 1000 bytes at 100 a chunk make the download run over more than ten frames.
    ASSERT_GT(stream.size(), 1000u);
    // The status falls from 100 by one for each started 7000 bytes. Adding 6999 rounds up: 7000
    // bytes give 99, 7001 give 98, and an empty stream leaves 100.
    const int status = 100 - static_cast<int>((stream.size() + 6999) / 7000);
    EXPECT_EQ(w.ask({0x24}), (Bytes{0x24, static_cast<unsigned char>(status)}));

    // The switch is answered in the framing it leaves.
    w.send({0x81});
    EXPECT_EQ(w.take(), (Bytes{0x02, 0x81, 0x7D}));
    // The baud rate changes after the answer is taken, because that answer still comes at the old
    // rate.
    w.driver->setBaudRate(w.handle, sim::kNewBaud);
    Bytes got;
    // The limit keeps a missing end answer from looping for ever; the comparison of the bytes
    // below then fails.
    for (int i = 0; i < 10000; ++i) {
        const Bytes c = w.ask({0x25}, true);
        ASSERT_FALSE(c.empty());
        if (c[0] == 0x26)
            break;
        ASSERT_EQ(c[0], 0x25);
        // The code byte plus at most the 100 data bytes set by chunk.
        ASSERT_LE(c.size(), 101u);
        got.insert(got.end(), c.begin() + 1, c.end());
    }
    EXPECT_EQ(got, stream);
    EXPECT_EQ(got.front(), 0x01);
    EXPECT_EQ(got.back(), 0xF9);
    EXPECT_EQ(w.ask({0x27}, true), Bytes{0x26}) << "the end again";

    w.send({0x82}, true);
    EXPECT_EQ(w.take(), (Bytes{0x00, 0x02, 0x82, 0x7C}));
    w.driver->setBaudRate(w.handle, sim::kOldBaud);
    // The status answer is its code and one value.
    EXPECT_EQ(w.ask({0x24}).size(), 2u) << "old framing again";
}

TEST_F(SimDatabase, ResendRepeatsAndAbortRestarts)
{
    Wire w("gen=new,chunk=10");
    w.send({0x81});
    w.take();
    w.driver->setBaudRate(w.handle, sim::kNewBaud);
    const Bytes first = w.ask({0x25}, true);
    const Bytes second = w.ask({0x25}, true);
    EXPECT_NE(first, second);
    // A resend request gives the second chunk again, not the one after it.
    EXPECT_EQ(w.ask({0x27}, true), second);
    EXPECT_EQ(w.ask({0x28}, true), Bytes{0x28});
    EXPECT_EQ(w.ask({0x25}, true), first) << "after the abort the stream starts again";
}

TEST_F(SimDatabase, UploadIsPreparedThenStored)
{
    TempFile stored("upload.bin");
    Wire w("gen=new,prepare=10000,upload=" + stored.path());
    // One command brings two answers, 0x2A at once and 0x2B when the preparation is over. They are
    // read one by one here so that the first can be checked before the wait.
    w.send({0x29});
    EXPECT_EQ(Wire::contentOf(w.readOnce(), false), Bytes{0x2A}) << "preparing, at once";
    // 10000 ms at the tests' scale: 100 ms of real time.
    const Bytes ready = w.take(3000);
    EXPECT_EQ(Wire::contentOf(ready, false), Bytes{0x2B});
    w.send({0x81});
    w.take();
    w.driver->setBaudRate(w.handle, sim::kNewBaud);
    EXPECT_EQ(w.ask({0x2C, 'a', 'b', 'c'}, true), Bytes{0x2C});
    // An empty data frame is acknowledged like the others and adds nothing: the store holds
    // "abcde" after the third frame.
    EXPECT_EQ(w.ask({0x2C}, true), Bytes{0x2C}) << "a frame without data";
    EXPECT_EQ(w.ask({0x2C, 'd', 'e'}, true), Bytes{0x2C});
    w.inspect([](const sim::Instrument& in) {
        EXPECT_EQ(in.uploading(), bytesOf("abcde"));
        // Acknowledged data stays a running upload until 0x26 closes it; then it becomes the last
        // upload, is counted and goes to the file.
        EXPECT_EQ(in.uploadCount(), 0);
        return 0;
    });
    EXPECT_EQ(w.ask({0x26}, true), Bytes{0x26});
    w.inspect([](const sim::Instrument& in) {
        EXPECT_EQ(in.lastUpload(), bytesOf("abcde"));
        EXPECT_EQ(in.uploadCount(), 1);
        return 0;
    });
    Bytes file;
    ASSERT_TRUE(codec::readBinaryFile(stored.path(), file, nullptr));
    EXPECT_EQ(file, bytesOf("abcde"));
    // The finished upload used up its preparation, so further data needs a new 0x29.
    EXPECT_EQ(w.ask({0x2C, 'x'}, true), Bytes{0xEE}) << "data without a preparation";
}

// What an upload stored is what the next download streams, and the status
// follows it; a corrupting or forgetful instrument stores it wrong.
TEST_F(SimDatabase, AnUploadIsWhatTheNextDownloadStreams)
{
    // The three rounds are an honest instrument, one that alters a byte of the second data frame,
    // and one that drops that frame. The answers are the same in each, so the difference shows up
    // when the data is read back.
    for (const char* fault : {"", ",fault=corrupt@0x2C#2", ",fault=forget@0x2C#2"}) {
        SCOPED_TRACE(fault);
        Wire w(std::string("gen=new,image=none,prepare=10000,chunk=4") + fault);
        EXPECT_EQ(w.ask({0x24}), (Bytes{0x24, 100}));
        w.send({0x29});
        EXPECT_EQ(Wire::contentOf(w.readOnce(), false), Bytes{0x2A});
        EXPECT_EQ(Wire::contentOf(w.take(3000), false), Bytes{0x2B});
        w.send({0x81});
        w.take();
        w.driver->setBaudRate(w.handle, sim::kNewBaud);
        EXPECT_EQ(w.ask({0x2C, 'a', 'b', 'c'}, true), Bytes{0x2C});
        EXPECT_EQ(w.ask({0x2C, 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'}, true), Bytes{0x2C});
        EXPECT_EQ(w.ask({0x26}, true), Bytes{0x26});
        // The status command is not heard in the new mode, so the test switches back before asking
        // and forward again for the download.
        w.send({0x82}, true);
        w.take();
        w.driver->setBaudRate(w.handle, sim::kOldBaud);
        // 14 stored bytes, or 3 when the second frame was forgotten, are one started unit of 7000,
        // hence 100 - 1.
        EXPECT_EQ(w.ask({0x24}), (Bytes{0x24, 99}));
        w.send({0x81});
        w.take();
        w.driver->setBaudRate(w.handle, sim::kNewBaud);
        Bytes got;
        // With chunks of 4 the 14 bytes come in four data frames, well below the limit.
        for (int i = 0; i < 100; ++i) {
            const Bytes c = w.ask({0x25}, true);
            ASSERT_FALSE(c.empty());
            if (c[0] == 0x26)
                break;
            got.insert(got.end(), c.begin() + 1, c.end());
        }
        Bytes want = bytesOf(std::string(fault).find("forget") != std::string::npos ? "abc" : "abcdefghijklmn");
        // Index 12 is the letter m, 0x6D, and flipping its lowest bit makes it l, 0x6C. In the
        // other two rounds the bytes stay as they are, which matters for "abc", too short for that
        // index.
        if (std::string(fault).find("corrupt") != std::string::npos)
            want[3 + 9] ^= 0x01;  // the tenth byte of the second frame
        EXPECT_EQ(got, want);
    }
}

TEST_F(SimPages, ACorruptingOrForgetfulInstrumentStoresBlocksWrong)
{
    // The triggers count 0x03 commands: the first block write is altered and the second is not
    // kept. Both are answered like good ones.
    Wire w("gen=old,image=" + file_.path() + ",fault=corrupt@0x03#1,fault=forget@0x03#2");
    Bytes write{0x03, 0x00, 0x05};
    for (int i = 0; i < 128; ++i)
        write.push_back(static_cast<unsigned char>(i));
    EXPECT_EQ(w.ask(write), Bytes{0x03});
    write[2] = 0x06;
    EXPECT_EQ(w.ask(write), Bytes{0x03}) << "answered as stored";
    w.inspect([&](const sim::Instrument& in) {
        Bytes first(write.begin() + 3, write.begin() + 35);
        // The tenth data byte of the block was 9 and is stored as 8. It lies in the first page of
        // block 5, page 20.
        first[9] ^= 0x01;
        EXPECT_EQ(pageBytes(in.image(), 20), first);
        EXPECT_EQ(pageBytes(in.image(), 24), pageBytes(image_, 24)) << "block 6 was not kept";
        return 0;
    });
}

// Left in the new mode by a host that went away: only the new framing at
// 115200 baud is heard, and there only the database protocol's commands.
TEST_F(SimModel, LeftInTheNewModeOnlyTheSwitchBackBringsItBack)
{
    Wire w("gen=new,mode=new");
    // The next requests change one condition at a time, first the baud rate and then the framing,
    // to show that neither alone makes the instrument listen.
    EXPECT_TRUE(w.ask({0x21}).empty()) << "57600 baud, old framing";
    w.driver->setBaudRate(w.handle, sim::kNewBaud);
    EXPECT_TRUE(w.ask({0x21}).empty()) << "115200 baud, old framing";
    EXPECT_TRUE(w.ask({0x21}, true).empty()) << "the identification is no command of the new mode";
    EXPECT_TRUE(w.ask({0x24}, true).empty());
    // The switch back is answered in the new framing, and after the baud rate follows, the
    // identification works again.
    EXPECT_EQ(w.ask({0x82}, true), Bytes{0x82});
    w.driver->setBaudRate(w.handle, sim::kOldBaud);
    EXPECT_EQ(w.ask({0x21}), (Bytes{0x21, 'K', 'A', 'V', 'L', 'O', ',', '2', '.', '1', ',', '0', '4', '1', '2', '3',
                                    '4', ',', '2', '5', '6', 0}));
}

TEST_F(SimDatabase, DataBeforeTheInstrumentIsReadyIsRefused)
{
    // At the scale of this fixture the preparation would take about a second of real time, so the
    // data below arrives well before it ends.
    Wire w("gen=new,prepare=100000");
    EXPECT_EQ(w.ask({0x29}), Bytes{0x2A});
    w.send({0x81});
    w.take();
    w.driver->setBaudRate(w.handle, sim::kNewBaud);
    EXPECT_EQ(w.ask({0x2C, 1, 2}, true), Bytes{0xEE});
    EXPECT_EQ(w.ask({0x28}, true), Bytes{0x28}) << "the abort ends the preparation";
    w.inspect([](const sim::Instrument& in) {
        // With no timer left, a late 0x2B cannot turn up after the abort.
        EXPECT_FALSE(in.nextTimer().has_value());
        return 0;
    });
}

TEST_F(SimModel, EmptyDatabaseReportsStatus100)
{
    Wire w("gen=new,image=none");
    EXPECT_EQ(w.ask({0x24}), (Bytes{0x24, 100}));
    // The start is acknowledged even with nothing to send; the first block request then gives the
    // end answer at once.
    EXPECT_EQ(w.ask({0x04}), Bytes{0x04});
    EXPECT_EQ(w.ask({0x05}), Bytes{0x14});
}

TEST_F(SimModel, BadChecksumsWrongBaudAndLongFramesAreIgnoredButRecorded)
{
    Wire w("gen=new,packet=64");
    // The right checksum for 02 01 is FD, as the three bytes must add up to 0x100. FE is one too
    // high.
    w.sendRaw({0x02, 0x01, 0xFE});
    EXPECT_TRUE(w.take(100).empty());
    w.send({0x81});
    w.take();
    // The host stays at 57600: the instrument cannot read it.
    w.send({0x25}, true);
    EXPECT_TRUE(w.take(100).empty());
    w.driver->setBaudRate(w.handle, sim::kNewBaud);
    // Too long for the packet size of 64.
    Bytes big{0x2C};
    // With its code the content is 71 bytes, above the packet size of 64.
    big.insert(big.end(), 70, 0x55);
    w.send(big, true);
    EXPECT_TRUE(w.take(100).empty());
    const auto frames = w.driver->line().frames();
    // The record keeps ignored frames too, in the order of sending: the bad checksum, the switch,
    // the frame at the wrong baud rate and last the long one.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_FALSE(frames[0].checksumOk);
    EXPECT_EQ(frames[1].code(), 0x81);
    EXPECT_TRUE(frames[2].garbled);
    EXPECT_TRUE(frames.back().tooLong);
    EXPECT_EQ(w.ask({0x25}, true).at(0), 0x25) << "and the line works on";
}

TEST_F(SimModel, SeamHandlesAreSessions)
{
    Wire w("gen=old");
    FT_HANDLE second = nullptr;
    // While one handle is open, a second open is refused, but the description can still be listed.
    EXPECT_EQ(w.driver->open(0, &second), FT_DEVICE_NOT_OPENED);
    char description[64];
    EXPECT_EQ(w.driver->listDescription(0, description, sizeof description), FT_OK);
    EXPECT_STREQ(description, sim::kDeviceDescription);
    uint32_t count = 0;
    EXPECT_EQ(w.driver->getQueueStatus(nullptr, &count), FT_INVALID_HANDLE);
    // A copy is kept because the reopening below overwrites w.handle. The new session must get a
    // different value, or a call with the stale handle would act on it.
    const FT_HANDLE old = w.handle;
    EXPECT_EQ(w.driver->close(old), FT_OK);
    EXPECT_EQ(w.driver->close(old), FT_INVALID_HANDLE);
    EXPECT_EQ(w.driver->getQueueStatus(old, &count), FT_INVALID_HANDLE);
    ASSERT_EQ(w.driver->open(0, &w.handle), FT_OK);
    EXPECT_NE(w.handle, old);
    EXPECT_EQ(w.driver->purge(old, 3), FT_INVALID_HANDLE) << "an old handle stays closed";
}

// A close clears the notification; one already running ends first, so that
// the host may destroy what it signals (the event, the D2XX bridge) at once.
TEST_F(SimModel, ClosingWaitsForANotificationUnderWay)
{
    Wire w("gen=old");
    // Atomic, because the notification and this test may touch them from different threads.
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    ASSERT_EQ(w.driver->setNotifier(w.handle, FT_EVENT_RXCHAR,
                                    [&] {
                                        running.store(true);
                                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                        finished.store(true);
                                    }),
              FT_OK);
    std::thread asking([&] { w.send({0x01}); });
    for (int i = 0; i < 5000 && !running.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Closing before the notification had begun would prove nothing about waiting for it.
    ASSERT_TRUE(running.load());
    EXPECT_EQ(w.driver->close(w.handle), FT_OK);
    EXPECT_TRUE(finished.load()) << "the close returned while the notification still ran";
    // The sender works on the same Wire, so it has to end before the handle is replaced.
    asking.join();
    ASSERT_EQ(w.driver->open(0, &w.handle), FT_OK);
}

// ---- faults ---------------------------------------------------------------

TEST_F(SimModel, SilenceIgnoresTheCommandDropLosesTheAnswer)
{
    const PageStore image = sim::sampleImage();
    {
        Wire w("gen=old,fault=silence@0x05#2");
        w.ask({0x04});
        EXPECT_EQ(w.ask({0x05}), blockOf(image, 0));
        EXPECT_TRUE(w.ask({0x05}).empty());
        EXPECT_EQ(w.ask({0x05}), blockOf(image, 1)) << "the ignored request moved nothing";
        // Entry 0 is the start and entry 1 the first block request, so entry 2 is the one ignored.
        EXPECT_EQ(w.driver->line().frames()[2].fault, "silence");
    }
    {
        Wire w("gen=old,fault=drop@0x05#2");
        w.ask({0x04});
        EXPECT_EQ(w.ask({0x05}), blockOf(image, 0));
        EXPECT_TRUE(w.ask({0x05}).empty());
        EXPECT_EQ(w.ask({0x06}), blockOf(image, 1)) << "block 1 was sent and lost";
        EXPECT_EQ(w.ask({0x05}), blockOf(image, 2));
    }
}

TEST_F(SimModel, BadChecksumOnTheNthFrameOfAnyCode)
{
    // The trigger counts frames whatever their code: the first passes, the second and third get a
    // bad checksum, and the fourth passes again.
    Wire w("gen=new,fault=badsum@#2*2");
    EXPECT_FALSE(w.ask({0x01}).empty());
    w.send({0x21});
    Bytes bad = w.take();
    ASSERT_FALSE(bad.empty());
    EXPECT_TRUE(Wire::contentOf(bad, false).empty());
    // The raw frame is taken so that its checksum can be lowered by one. That it then decodes
    // shows that nothing else in it was damaged.
    bad.back() = static_cast<unsigned char>(bad.back() - 1);
    EXPECT_EQ(Wire::contentOf(bad, false).at(0), 0x21) << "off by one";
    EXPECT_TRUE(w.ask({0x24}).empty());
    EXPECT_FALSE(w.ask({0x24}).empty()) << "two frames only";
}

struct ErrorCase {
    const char* options;
    Bytes before;  // new-mode commands that lead up to it (after 0x29 and 0x81)
    Bytes command;
    bool newFraming;
    unsigned char answer;
};

// Runs an instrument that answers a given command with an error, and checks the answer as well as
// that nothing was stored.
class SimErrorAnswers : public SimModel, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SimErrorAnswers, ReplaceTheAnswer)
{
    const ErrorCase& c = GetParam();
    Wire w(c.options);
    // Data commands need a finished preparation and the new mode, so both are gone through first.
    // Otherwise a refusal could come from the missing preparation instead of the fault.
    if (c.newFraming) {
        w.ask({0x29});
        w.take(1000);  // the ready answer
        w.send({0x81});
        w.take();
        w.driver->setBaudRate(w.handle, sim::kNewBaud);
    }
    EXPECT_EQ(w.ask(c.command, c.newFraming), Bytes{c.answer});
    w.inspect([&](const sim::Instrument& in) {
        // A refused command must leave no block and no upload data behind.
        EXPECT_TRUE(in.writtenBlocks().empty());
        EXPECT_TRUE(in.uploading().empty());
        return 0;
    });
}

// A complete write of block 1, 131 bytes long, so that it would be accepted without the fault.
Bytes blockWrite()
{
    Bytes b{0x03, 0x00, 0x01};
    b.insert(b.end(), 128, 0x42);
    return b;
}

// The error code depends on the command: 0xF3 for a block write, 0xEE for upload data, and 0x28
// for both a data request and a repeat request.
INSTANTIATE_TEST_SUITE_P(Table, SimErrorAnswers,
                         ::testing::Values(ErrorCase{"gen=old,fault=error@0x03", {}, blockWrite(), false, 0xF3},
                                           ErrorCase{"gen=new,prepare=0,fault=error@0x2C", {}, {0x2C, 1, 2, 3},
                                                     true, 0xEE},
                                           ErrorCase{"gen=new,prepare=0,fault=error@0x25", {}, {0x25}, true, 0x28},
                                           ErrorCase{"gen=new,prepare=0,fault=error@0x27", {}, {0x27}, true, 0x28}));

TEST_F(SimModel, BytewiseAnswersComeOneByteARead)
{
    Wire w("gen=old,fault=bytewise@0x01");
    w.send({0x01});
    const Bytes whole = sim::makeFrame(Bytes{0x01}, false);
    Bytes got;
    // An empty read after 200 ms marks the end of the answer. The pieces are joined because the
    // content can be decoded from a whole frame only.
    for (int i = 0; i < 100; ++i) {
        const Bytes b = w.readOnce(200);
        if (b.empty())
            break;
        EXPECT_EQ(b.size(), 1u);
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_EQ(Wire::contentOf(got, false).at(0), 0x01);
    // The identification is 17 characters, so the frame has 21 bytes with length, code, closing
    // zero and checksum. More than ten reads show that it really was split.
    EXPECT_GT(got.size(), 10u);
}

TEST_F(SimModel, DoubleAnswersArriveInOneRead)
{
    Wire w("gen=old,fault=double@0x04");
    w.send({0x04});
    // 02 and 04 add up to 6, hence the checksum FA. The host gets two whole frames in a single
    // read and has to take them apart.
    EXPECT_EQ(w.readOnce(), (Bytes{0x02, 0x04, 0xFA, 0x02, 0x04, 0xFA}));
}

TEST_F(SimModel, AnUnsolicitedFrameComesFirstAndAlone)
{
    // Without a code after the slash the extra frame is 0xA0 with two zero bytes; with one it is
    // that code alone.
    Wire w("gen=old,fault=unsolicited@0x05,fault=unsolicited/0x55@0x04");
    w.send({0x04});
    EXPECT_EQ(w.readOnce(), sim::makeFrame({0x55}, false));
    EXPECT_EQ(w.readOnce(), sim::makeFrame({0x04}, false));
    w.send({0x05});
    EXPECT_EQ(w.readOnce(), sim::makeFrame({0xA0, 0x00, 0x00}, false)) << "a progress report";
    // A block answer of 131 bytes with its length and checksum.
    EXPECT_EQ(w.readOnce().size(), 133u);
}

TEST_F(SimModel, UnplugLosesTheLinkUntilReopened)
{
    // The link is lost at the switch to the new mode, so the test also shows which mode the
    // instrument has after the reconnection.
    Wire w("gen=new,fault=unplug@0x81");
    w.send({0x81});
    uint32_t n = 0;
    // Until the device is opened again the handle stays known and its calls report an I/O error;
    // afterwards the same handle is invalid.
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_IO_ERROR);
    EXPECT_EQ(w.driver->purge(w.handle, 3), FT_IO_ERROR);
    uint32_t written = 0;
    EXPECT_EQ(w.driver->write(w.handle, "x", 1, &written), FT_IO_ERROR);
    FT_HANDLE again = nullptr;
    ASSERT_EQ(w.driver->open(0, &again), FT_OK) << "plugged in again";
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_INVALID_HANDLE) << "the old handle is gone";
    w.driver->close(w.handle);
    w.handle = again;
    w.driver->setBaudRate(w.handle, sim::kOldBaud);
    EXPECT_EQ(w.ask({0x24}).size(), 2u) << "the instrument is back in the old mode";
}

// ---- line timing ------------------------------------------------------------

TEST(SimTiming, BytesTakeTheirTimeOnTheWireAndArriveInPackets)
{
    // Slow the clock so that the wire time is long against the test's own.
    setTimeScale(20.0);
    Wire w("gen=old,timing");
    w.driver->setLatencyTimer(w.handle, 16);
    w.send({0x04});
    w.inspect([](const sim::Instrument& in) {
        EXPECT_TRUE(in.frames().empty()) << "the command is still on the wire";
        return 0;
    });
    EXPECT_EQ(Wire::contentOf(w.take(5000, 200), false), Bytes{0x04});
    w.send({0x05});
    uint32_t n = 0;
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_OK);
    EXPECT_EQ(n, 0u) << "nothing can have arrived yet";
    const Bytes first = w.readOnce(10000);
    EXPECT_GT(first.size(), 0u);
    // A 64-byte USB packet of the chip starts with two status bytes, which leaves 62 for data. The
    // 133-byte frame therefore needs at least three packets, and the rest is collected below.
    EXPECT_LE(first.size(), 62u) << "one packet of the chip";
    Bytes all = first;
    const Bytes rest = w.take(10000, 500);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all.size(), 133u);
    EXPECT_EQ(Wire::contentOf(all, false), blockOf(sim::sampleImage(), 0));
    // The scale outlives the test, so it is put back for those that follow.
    setTimeScale(0);
}

}  // namespace
}  // namespace tessavo::simtest
