// A session on a serial port that goes away in the middle of a download and
// comes back under another name: the emulator on a pseudo-terminal whose
// terminal ends at the unplug fault, and a sysfs tree that tells which USB
// chip is behind each terminal. The session, opened with TSV_OPEN_REATTACH,
// follows the chip's serial to the new terminal.
#include "pty_server.h"
#include "tests/slowness.h"

#include "core/clock.h"
#include "session/open.h"
#include "session/url.h"
#include "sim/export_stream.h"
#include "sim/line.h"
#include "sim/options.h"
#include "sim/sample_database.h"
#include "tessavo/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tessavo::simtest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> states;
};

void onState(tsv_session*, void* user, int state)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->states.push_back(state);
    seen->changed.notify_all();
}

class TtyReattach : public ::testing::Test {
protected:
    void SetUp() override
    {
        setTimeScale(testScale(0.05));
        std::string pattern = (fs::temp_directory_path() / "tessavo-sysfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        sys = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(sys, ec);
        setTimeScale(0);
    }

    // The terminal `path` as a port of the chip with `serial` on the USB port
    // `usbPort` (a ttyUSB behind ftdi_sio is laid out so).
    void plug(const std::string& path, const std::string& usbPort, const std::string& serial)
    {
        const std::string name = fs::path(path).filename().string();
        const fs::path chip = sys / "devices/pci0000:00/usb1" / usbPort;
        const fs::path port = chip / (usbPort + ":1.0") / ("ttyUSB" + name);
        fs::create_directories(port);
        std::ofstream(chip / "idVendor") << "0403\n";
        std::ofstream(chip / "serial") << serial << "\n";
        fs::create_directories(sys / "class/tty" / name);
        fs::create_symlink(port, sys / "class/tty" / name / "device");
    }
    void unplug(const std::string& path) { fs::remove_all(sys / "class/tty" / fs::path(path).filename()); }

    std::unique_ptr<sim::Line> instrument(const std::string& options)
    {
        sim::Options o;
        std::string why;
        EXPECT_TRUE(sim::parseOptions(options, o, &why)) << why;
        auto line = sim::Line::create(o, &why);
        EXPECT_TRUE(line) << why;
        return line;
    }

    fs::path sys;
};

// The URLs of the ports the context's sessions hold, as the port list shows them.
std::vector<std::string> heldUrls(tsv_context* context)
{
    tsv_port_info** ports = nullptr;
    size_t count = 0;
    std::vector<std::string> held;
    if (tsv_list_ports(context, &ports, &count) != TSV_OK)
        return held;
    for (size_t i = 0; i < count; ++i)
        if (ports[i]->held != 0)
            held.emplace_back(ports[i]->url);
    tsv_free_port_list(ports);
    return held;
}

TEST_F(TtyReattach, FollowsTheChipToAnotherTerminal)
{
    const Bytes database = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    auto first = instrument("gen=new,chunk=60,fault=unplug@0x25#5");
    ASSERT_TRUE(first);
    PtyServer server;
    std::string why;
    const std::string before = server.start(*first, &why);
    ASSERT_FALSE(before.empty()) << why;
    plug(before, "1-2", "FTKAV01");
    // Held open by the test, the terminal keeps its number after it has gone
    // away: the instrument comes back under another name.
    const int hold = ::open(before.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hold, 0);

    tsv_context* context = nullptr;
    ASSERT_EQ(tsv_context_new(0, &context), TSV_OK);
    Seen seen;
    const tsv_callbacks callbacks = {sizeof(tsv_callbacks), nullptr, nullptr, onState};
    session::PortUrl url;
    ASSERT_TRUE(session::parsePortUrl("tty:" + before, url, &why)) << why;
    session::DeviceRoots roots;
    roots.sys = sys.string();
    roots.dev = fs::path(before).parent_path().string();
    std::string followed;
    auto driver = session::driverForUrl(url, &why, &roots, &followed);
    ASSERT_TRUE(driver) << why;
    EXPECT_EQ(followed, "USB serial FTKAV01, interface 1.0");
    tsv_session* s = nullptr;
    ASSERT_EQ(session::openOnDriver(context, url.text.c_str(), std::move(driver), TSV_OPEN_REATTACH, &callbacks,
                                    &seen, &s, &roots),
              TSV_OK);
    ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);

    unsigned transfer = 0;
    ASSERT_EQ(tsv_start_download(s, &transfer), TSV_OK);
    tsv_status end = TSV_OK;
    ASSERT_EQ(tsv_wait(s, transfer, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_ERR_NO_DEVICE);
    {
        std::unique_lock<std::mutex> guard(seen.lock);
        ASSERT_TRUE(seen.changed.wait_for(guard, std::chrono::seconds(60), [&] { return !seen.states.empty(); }));
    }
    unplug(before);

    // The instrument comes back on a terminal of another name.
    auto second = instrument("gen=new,chunk=60");
    ASSERT_TRUE(second);
    PtyServer again;
    const std::string after = again.start(*second, &why);
    ASSERT_FALSE(after.empty()) << why;
    ASSERT_NE(after, before);
    plug(after, "3-1", "FTKAV01");
    {
        std::unique_lock<std::mutex> guard(seen.lock);
        ASSERT_TRUE(seen.changed.wait_for(guard, std::chrono::seconds(60), [&] { return seen.states.size() >= 2; }));
        EXPECT_EQ(seen.states, (std::vector<int>{TSV_STATE_LOST, TSV_STATE_REATTACHED}));
    }
    // The port list shows the session holding the port under its new name,
    // and the old name free.
    EXPECT_EQ(heldUrls(context), (std::vector<std::string>{"tty:" + after}));
    ASSERT_EQ(tsv_start_download(s, &transfer), TSV_OK);
    ASSERT_EQ(tsv_wait(s, transfer, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK);
    size_t length = 0;
    tsv_get_data(s, nullptr, 0, &length);
    Bytes bytes(length);
    ASSERT_EQ(tsv_get_data(s, bytes.data(), bytes.size(), &length), TSV_OK);
    EXPECT_EQ(bytes, database);
    EXPECT_EQ(tsv_close(s), TSV_OK);
    EXPECT_EQ(tsv_context_free(context), TSV_OK);
    ::close(hold);
}

}  // namespace
}  // namespace tessavo::simtest
