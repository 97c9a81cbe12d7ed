// `tessavo sim --pty`: the emulator on a pseudo-terminal, reached through the
// library's serial-port driver (TESSAVO_DRIVER=tty:PATH).
#include "sim_support.h"

#include "codec/image_files.h"
#include "sim/serve.h"
#include "usb/driver.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tessavo::simtest {
namespace {

class ThroughPty : public LibraryFlow {
protected:
    void SetUp() override { setTimeScale(0.05); }

    void TearDown() override
    {
        LibraryFlow::TearDown();
        stop_.store(true);
        if (server_.joinable())
            server_.join();
    }

    void serve(const std::string& options)
    {
        sim::Options o;
        std::string why;
        ASSERT_TRUE(sim::parseOptions(options, o, &why)) << why;
        line_ = sim::Line::create(o, &why);
        ASSERT_TRUE(line_) << why;
        server_ = std::thread([this] {
            std::string problem;
            const bool ok = sim::servePty(*line_, stop_,
                                          [this](const std::string& path) {
                                              std::lock_guard<std::mutex> lock(mutex_);
                                              path_ = path;
                                              ready_.notify_all();
                                          },
                                          &problem);
            EXPECT_TRUE(ok) << problem;
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, std::chrono::seconds(10), [this] { return !path_.empty(); });
        ASSERT_FALSE(path_.empty());
        auto d = makeTtyDriver(path_, &why);
        ASSERT_TRUE(d) << why;
        setDriver(std::move(d));
        ASSERT_TRUE(open());
    }

    std::unique_ptr<sim::Line> line_;
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::string path_;
};

TEST_F(ThroughPty, OldGenerationIdentifiesAndDownloads)
{
    TempFile image("small.pages");
    ASSERT_TRUE(codec::writeImageFile(image.path(), smallImage(), nullptr));
    serve("gen=old,image=" + image.path());
    EXPECT_EQ(sendNewLink(), 0);
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(text(getLinkName), "KAVLO");
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
}

TEST_F(ThroughPty, OldUploadIsWritten)
{
    serve("gen=old,image=none");
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(upload(sim::exportStream(smallImage(), "KAVLO", "041234")), "OK");
    line_->inspect([](const sim::Instrument& in) {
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
    serve("gen=new,prepare=1000,chunk=60");
    ASSERT_EQ(sendNewLink(), 1);
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(sim::sampleImage(), "KAVLO", "041234"));

    const Bytes data = bytesOf(std::string(500, 'p'));
    EXPECT_EQ(upload(data), "OK");
    line_->inspect([&](const sim::Instrument& in) {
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
