// `tessavo sim --pty`: the emulator on a pseudo-terminal, reached through the
// library's serial-port driver (TESSAVO_DRIVER=tty:PATH).
#include "session_support.h"

#include "codec/image_files.h"

#include <cstring>

namespace tessavo::simtest {
namespace {

class ThroughPty : public Session {};

TEST_F(ThroughPty, OldGenerationIdentifiesAndDownloads)
{
    TempFile image("small.pages");
    ASSERT_TRUE(codec::writeImageFile(image.path(), smallImage(), nullptr));
    attach(Way::Pty, "gen=old,image=" + image.path());
    EXPECT_EQ(sendNewLink(), 0);
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(text(getLinkName), "KAVLO");
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
}

TEST_F(ThroughPty, OldUploadIsWritten)
{
    attach(Way::Pty, "gen=old,image=none");
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(upload(sim::exportStream(smallImage(), "KAVLO", "041234")), "OK");
    line().inspect([](const sim::Instrument& in) {
        EXPECT_EQ(in.reinitCount(), 1);
        for (const auto& [number, page] : ftdi.pages) {
            auto it = in.image().find(number);
            if (it == in.image().end()) {
                ADD_FAILURE() << "page " << number << " not written";
                continue;
            }
            EXPECT_EQ(std::memcmp(it->second.data.get(), page.data.get(), 32), 0) << number;
        }
        return 0;
    });
}

TEST_F(ThroughPty, NewGenerationDownloadsUploadsAndAborts)
{
    attach(Way::Pty, "gen=new,prepare=1000,chunk=60");
    ASSERT_EQ(sendNewLink(), 1);
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(sim::sampleImage(), "KAVLO", "041234"));

    const Bytes data = bytesOf(std::string(500, 'p'));
    EXPECT_EQ(upload(data), "OK");
    line().inspect([&](const sim::Instrument& in) {
        EXPECT_EQ(in.lastUpload(), data);
        return 0;
    });

    ASSERT_EQ(startTransferFromKavlo(), 1);
    for (int i = 0; i < 20000 && ftdi.dataReceived.load() < 120; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setAbort();
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORT requested.");
    EXPECT_EQ(isNewMode(), 0);
}

}  // namespace
}  // namespace tessavo::simtest
