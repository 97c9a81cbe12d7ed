// The library loads the emulator's D2XX-compatible library exactly as it
// loads FTDI's (TESSAVO_DRIVER=d2xx:PATH); TESSAVO_SIM holds the options.
#include "sim_support.h"

#include "codec/image_files.h"
#include "usb/driver.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>

#ifndef TESSAVO_SIM_D2XX
#error "the build names the D2XX-compatible library"
#endif

namespace tessavo::simtest {
namespace {

// Runs whole library sessions, from identification through download, upload, abort and link loss,
// against the emulator loaded as a D2XX library. A test names the emulated instrument in an option
// string, which use() puts in the environment before it loads and opens the driver. The transfers
// then go through the library's own calls, and the results are compared with the export stream, a
// saved file or the emulator's trace. A second session in the same test starts with
// resetLibrary(), so that the old driver is out of use before it is replaced.
class ThroughD2xx : public LibraryFlow {
protected:
    // The environment is set first, so that the options are in place when the library is loaded
    // and opened. The function returns void because the ASSERT macros leave it with a plain
    // return.
    void use(const std::string& options)
    {
        ::setenv("TESSAVO_SIM", options.c_str(), 1);
        std::string why;
        auto d = makeD2xxDriver(TESSAVO_SIM_D2XX, &why);
        ASSERT_TRUE(d) << why;
        setDriver(std::move(d));
        ASSERT_TRUE(open());
    }

    // A trace that cannot be opened gives an empty list, so a search in it finds nothing and the
    // test fails.
    static std::vector<std::string> lines(const std::string& path)
    {
        std::ifstream in(path);
        std::vector<std::string> all;
        for (std::string l; std::getline(in, l);)
            all.push_back(l);
        return all;
    }
};

TEST_F(ThroughD2xx, IdentificationOfBothGenerations)
{
    use("gen=old");
    EXPECT_EQ(sendNewLink(), 0);
    EXPECT_EQ(sendLink(), 1);
    EXPECT_EQ(text(getLinkVersion), "V1.6");
    resetLibrary();
    use("gen=new,serial=D2");
    EXPECT_EQ(sendNewLink(), 1);
    EXPECT_EQ(text(getLinkSerial), "D2");
    EXPECT_EQ(ftdi.maxPacketSize.load(), 256);
}

TEST_F(ThroughD2xx, OldDownloadOfAFewBlocks)
{
    TempFile image("small.img");
    ASSERT_TRUE(codec::writeImageFile(image.path(), smallImage(), nullptr));
    use("gen=old,image=" + image.path());
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(smallImage(), "KAVLO", "041234"));
}

TEST_F(ThroughD2xx, OldUploadIsWrittenAndSavedAtTheReinitialisation)
{
    TempFile saved("saved.pages");
    use("gen=old,image=none,save=" + saved.path());
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(upload(sim::exportStream(smallImage(), "KAVLO", "041234")), "OK");
    PageStore image;
    ASSERT_TRUE(codec::readImageFile(saved.path(), image, nullptr));
    // Without this check an empty page map would skip the loop and pass.
    ASSERT_FALSE(ftdi.pages.empty());
    for (const auto& [number, page] : ftdi.pages) {
        auto it = image.find(number);
        ASSERT_NE(it, image.end()) << number;
        EXPECT_EQ(std::memcmp(it->second.data.get(), page.data.get(), 32), 0) << number;
    }
}

TEST_F(ThroughD2xx, NewDownloadSwitchesFramingWhereTheLibraryDoes)
{
    TempFile trace("trace.txt");
    use("gen=new,trace=" + trace.path());
    ASSERT_EQ(sendNewLink(), 1);
    EXPECT_EQ(download(), "OK");
    EXPECT_EQ(downloaded(), sim::exportStream(sim::sampleImage(), "KAVLO", "041234"));
    EXPECT_EQ(isNewMode(), 0);
    // The switch answers travel in the framing being left.
    bool sawNew = false, sawOld = false;
    // The frames differ in their length field: 02 81 sums to 0x83, hence the checksum 7d, while 00
    // 02 82 sums to 0x84, hence 7c.
    for (const std::string& l : lines(trace.path())) {
        sawNew = sawNew || l.find("out 02 81 7d") != std::string::npos;
        sawOld = sawOld || l.find("out 00 02 82 7c") != std::string::npos;
    }
    EXPECT_TRUE(sawNew);
    EXPECT_TRUE(sawOld);
}

TEST_F(ThroughD2xx, NewUploadWithThePreparation)
{
    TempFile stored("upload.bin");
    use("gen=new,prepare=2000,upload=" + stored.path());
    ASSERT_EQ(sendNewLink(), 1);
    // At 703 bytes the data cannot fit one frame of the 256-byte packet size, and the distinct
    // tail shows up a lost or misplaced last piece.
    const Bytes data = bytesOf(std::string(700, 'u') + "end");
    EXPECT_EQ(upload(data), "OK");
    Bytes got;
    ASSERT_TRUE(codec::readBinaryFile(stored.path(), got, nullptr));
    EXPECT_EQ(got, data);
}

TEST_F(ThroughD2xx, AbortAndTheInstrumentsOwnAbort)
{
    TempFile big("stream.bin");
    const Bytes stream(40000, 0x33);
    ASSERT_TRUE(codec::writeBinaryFile(big.path(), stream.data(), stream.size(), nullptr));
    use("gen=new,chunk=20,stream=" + big.path());
    ASSERT_EQ(sendNewLink(), 1);
    ASSERT_EQ(startTransferFromKavlo(), 1);
    // The abort has to fall inside the transfer: it is requested after 200 of 40000 bytes, about
    // ten of the 20-byte chunks. The loop gives up after some 20 seconds.
    for (int i = 0; i < 20000 && ftdi.dataReceived.load() < 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setAbort();
    EXPECT_EQ(waitForEnd(), "OK - Transfer ABORT requested.");

    resetLibrary();
    use("gen=new,chunk=20,fault=error@0x25#4,stream=" + big.path());
    ASSERT_EQ(sendNewLink(), 1);
    EXPECT_EQ(download(), "OK - Transfer ABORTED");
    // The fourth data request gets the error, so three chunks of 20 bytes had arrived.
    EXPECT_EQ(ftdi.dataReceived.load(), 60);
}

TEST_F(ThroughD2xx, ALostLinkIsAnIoError)
{
    // The link goes at the second block request, in the middle of the download, and the library
    // must then count as uninitialised.
    use("gen=old,fault=unplug@0x05#2");
    ASSERT_EQ(sendLink(), 1);
    EXPECT_EQ(download(), "ERR: USB not initialized error");
    EXPECT_EQ(isInitialized(), 0);
}

// Several devices in one TESSAVO_SIM, at the D2XX functions the library
// calls, and the library's own control function that plugs them.
class D2xxDevices : public ::testing::Test {
protected:
    void SetUp() override
    {
        library_ = ::dlopen(TESSAVO_SIM_D2XX, RTLD_NOW);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        plug_ = reinterpret_cast<int (*)(const char*, int)>(::dlsym(library_, "tessavo_sim_plug"));
        ASSERT_NE(plug_, nullptr) << "exported";
    }
    void TearDown() override
    {
        if (library_ != nullptr)
            ::dlclose(library_);
    }

    std::unique_ptr<Driver> load(const std::string& options)
    {
        ::setenv("TESSAVO_SIM", options.c_str(), 1);
        std::string why;
        auto d = makeD2xxDriver(TESSAVO_SIM_D2XX, &why);
        EXPECT_TRUE(d) << why;
        return d;
    }

    // Serial and location of each listed device.
    static std::vector<std::pair<std::string, uint32_t>> listing(Driver& d)
    {
        std::vector<std::pair<std::string, uint32_t>> all;
        uint32_t count = 0;
        EXPECT_EQ(d.listDeviceCount(&count), FT_OK);
        for (uint32_t i = 0; i < count && i < 16; ++i) {
            char serial[64] = {};
            uint32_t location = 0;
            EXPECT_EQ(d.listSerial(static_cast<int>(i), serial, sizeof serial), FT_OK);
            EXPECT_EQ(d.listLocation(static_cast<int>(i), &location), FT_OK);
            all.emplace_back(serial, location);
        }
        return all;
    }
    using Listing = std::vector<std::pair<std::string, uint32_t>>;

    // The old identification's answer on `handle`, as text.
    static std::string identify(Driver& d, FT_HANDLE handle)
    {
        const Bytes frame = sim::makeFrame({0x01}, false);
        uint32_t written = 0;
        if (d.setBaudRate(handle, sim::kOldBaud) != FT_OK ||
            d.write(handle, frame.data(), static_cast<uint32_t>(frame.size()), &written) != FT_OK)
            return {};
        Bytes got;
        for (int i = 0; i < 20000; ++i) {
            uint32_t n = 0;
            if (d.getQueueStatus(handle, &n) != FT_OK)
                return {};
            if (n > 0) {
                Bytes b(n);
                uint32_t r = 0;
                d.read(handle, b.data(), n, &r);
                got.insert(got.end(), b.begin(), b.begin() + r);
                const Bytes answer = Wire::contentOf(got, false);
                if (!answer.empty())
                    return std::string(answer.begin(), answer.end());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return {};
    }

    void* library_ = nullptr;
    int (*plug_)(const char*, int) = nullptr;
};

TEST_F(D2xxDevices, ListedOpenedAndPluggedEachOnItsOwn)
{
    auto d = load("gen=old,usb-serial=LEFT;gen=old,name=RIGHT,usb-serial=RIGHT,location=0x2201");
    ASSERT_TRUE(d);
    EXPECT_EQ(listing(*d), (Listing{{"LEFT", 0x1101}, {"RIGHT", 0x2201}}));
    char description[64] = {};
    EXPECT_EQ(d->listDescription(1, description, sizeof description), FT_OK);
    EXPECT_STREQ(description, sim::kDeviceDescription);

    FT_HANDLE right = nullptr;
    ASSERT_EQ(d->openBy({OpenTarget::By::Serial, 0, "RIGHT", 0}, &right), FT_OK);
    EXPECT_NE(identify(*d, right).find("RIGHT"), std::string::npos);
    FT_HANDLE left = nullptr;
    ASSERT_EQ(d->openBy({OpenTarget::By::Location, 0, "", 0x1101}, &left), FT_OK);
    EXPECT_NE(identify(*d, left).find("KAVLO"), std::string::npos);
    EXPECT_EQ(d->close(left), FT_OK);

    EXPECT_EQ(plug_("LEFT", 0), 1);
    EXPECT_EQ(listing(*d), (Listing{{"RIGHT", 0x2201}}));
    EXPECT_EQ(d->openBy({OpenTarget::By::Serial, 0, "LEFT", 0}, &left), FT_DEVICE_NOT_FOUND);
    EXPECT_NE(identify(*d, right).find("RIGHT"), std::string::npos) << "the other device is not affected";
    EXPECT_EQ(plug_("RIGHT", 0), 1);
    uint32_t n = 0;
    EXPECT_EQ(d->getQueueStatus(right, &n), FT_IO_ERROR) << "its link is lost";
    EXPECT_EQ(listing(*d), Listing{});
    EXPECT_EQ(plug_("NOBODY", 1), 0);
    EXPECT_EQ(plug_(nullptr, 1), 0);

    EXPECT_EQ(plug_("RIGHT", 1), 1);
    EXPECT_EQ(plug_("LEFT", 1), 1);
    EXPECT_EQ(listing(*d), (Listing{{"RIGHT", 0x2202}, {"LEFT", 0x1102}})) << "in the order they came, on new ports";
    EXPECT_EQ(d->close(right), FT_OK);
    ASSERT_EQ(d->open(1, &left), FT_OK);
    EXPECT_NE(identify(*d, left).find("KAVLO"), std::string::npos);

    // A changed TESSAVO_SIM waits until no handle is open.
    ::setenv("TESSAVO_SIM", "usb-serial=ONLY", 1);
    EXPECT_EQ(listing(*d).size(), 2u);
    EXPECT_EQ(d->close(left), FT_OK);
    EXPECT_EQ(listing(*d), (Listing{{"ONLY", sim::kDeviceLocation}}));
}

}  // namespace
}  // namespace tessavo::simtest
