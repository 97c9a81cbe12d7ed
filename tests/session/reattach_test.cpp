// Sessions and a lost link: the transfer the loss cuts ends once, as a lost
// link, beside a session that goes on; a session opened with
// TSV_OPEN_REATTACH finds its instrument again (under another index too),
// refuses another instrument behind its adapter, and closes at once while it
// looks.
#include "tessavo/session.h"

#include "core/clock.h"
#include "session/open.h"
#include "session/url.h"
#include "sim/export_stream.h"
#include "sim/sample_database.h"
#include "sim/sim_driver.h"
#include "tests/slowness.h"
#include "usb/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

constexpr const char* kLostText = "ERR: USB not initialized error";

const Bytes& sampleStream()
{
    static const Bytes stream = tessavo::sim::exportStream(tessavo::sim::sampleImage(), "KAVLO", "041234");
    return stream;
}

// What the callbacks of one session saw.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<tsv_status> ends;
    std::vector<std::string> texts;
    std::vector<int> states;
    std::vector<std::string> lines;

    // Until `done` holds (a minute at most: the events come, or the test fails).
    bool waitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 60s, done);
    }
    bool waitStates(size_t n)
    {
        return waitFor([&] { return states.size() >= n; });
    }
    bool waitLine(const std::string& part)
    {
        return waitFor([&] {
            for (const std::string& line : lines)
                if (line.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
    std::vector<int> statesNow()
    {
        std::lock_guard<std::mutex> guard(lock);
        return states;
    }
};

void onEnd(tsv_session*, void* user, unsigned, tsv_status status, const char* text)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->ends.push_back(status);
    seen->texts.push_back(text);
    seen->changed.notify_all();
}

void onState(tsv_session*, void* user, int state)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->states.push_back(state);
    seen->changed.notify_all();
}

void onLine(tsv_session*, void* user, const char* line, size_t)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->lines.emplace_back(line);
    seen->changed.notify_all();
}

const tsv_callbacks kCallbacks = {sizeof(tsv_callbacks), nullptr, onEnd, onState};

// Adapters on a bus, each with a serial of its own and, while plugged in, an
// emulated instrument behind it. An adapter whose instrument loses the link
// leaves the listing, as an unplugged one does, until the test plugs it in
// again, at whatever place in the listing it chooses. Handles are the bus's
// own, so that a handle of an instrument that was replaced reaches nothing.
class Bus final : public tessavo::Driver {
public:
    struct Adapter {
        std::string serial;
        std::shared_ptr<tessavo::Driver> device;  // null: nothing behind it
    };

    // The listing from now on.
    void plug(std::vector<Adapter> adapters)
    {
        std::lock_guard<std::mutex> guard(lock_);
        adapters_ = std::move(adapters);
    }
    // The indexes opened so far.
    std::vector<int> opened() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return opened_;
    }

    FT_STATUS listDeviceCount(uint32_t* count) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        *count = static_cast<uint32_t>(adapters_.size());
        return FT_OK;
    }
    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override
    {
        return text(index, buffer, capacity, [](const Adapter&) { return std::string(tessavo::sim::kDeviceDescription); });
    }
    FT_STATUS listSerial(int index, char* buffer, size_t capacity) override
    {
        return text(index, buffer, capacity, [](const Adapter& a) { return a.serial; });
    }
    FT_STATUS open(int index, FT_HANDLE* handle) override
    {
        *handle = nullptr;
        std::shared_ptr<tessavo::Driver> device;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (index < 0 || static_cast<size_t>(index) >= adapters_.size())
                return FT_DEVICE_NOT_FOUND;
            device = adapters_[static_cast<size_t>(index)].device;
            opened_.push_back(index);
        }
        if (!device)
            return FT_DEVICE_NOT_OPENED;
        FT_HANDLE inner = nullptr;
        const FT_STATUS status = device->open(0, &inner);
        if (status != FT_OK)
            return status;
        std::lock_guard<std::mutex> guard(lock_);
        const uintptr_t id = next_++;
        handles_[id] = {device, inner};
        *handle = reinterpret_cast<FT_HANDLE>(id);
        return FT_OK;
    }
    FT_STATUS resetDevice(FT_HANDLE h) override
    {
        return on(h, [](tessavo::Driver& d, FT_HANDLE i) { return d.resetDevice(i); });
    }
    FT_STATUS setBaudRate(FT_HANDLE h, uint32_t baud) override
    {
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.setBaudRate(i, baud); });
    }
    FT_STATUS setDataCharacteristics(FT_HANDLE h, uint8_t w, uint8_t s, uint8_t p) override
    {
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.setDataCharacteristics(i, w, s, p); });
    }
    FT_STATUS setFlowControl(FT_HANDLE h, uint16_t flow, uint8_t on1, uint8_t off) override
    {
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.setFlowControl(i, flow, on1, off); });
    }
    FT_STATUS setLatencyTimer(FT_HANDLE h, uint8_t ms) override
    {
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.setLatencyTimer(i, ms); });
    }
    FT_STATUS purge(FT_HANDLE h, uint32_t mask) override
    {
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.purge(i, mask); });
    }
    FT_STATUS setTimeouts(FT_HANDLE h, uint32_t r, uint32_t w) override
    {
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.setTimeouts(i, r, w); });
    }
    FT_STATUS setEventNotification(FT_HANDLE h, uint32_t mask, tessavo::Event* event) override
    {
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.setEventNotification(i, mask, event); });
    }
    FT_STATUS getQueueStatus(FT_HANDLE h, uint32_t* count) override
    {
        *count = 0;
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.getQueueStatus(i, count); });
    }
    FT_STATUS read(FT_HANDLE h, void* buffer, uint32_t count, uint32_t* got) override
    {
        *got = 0;
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.read(i, buffer, count, got); });
    }
    FT_STATUS write(FT_HANDLE h, const void* buffer, uint32_t count, uint32_t* written) override
    {
        *written = 0;
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.write(i, buffer, count, written); });
    }
    FT_STATUS getModemStatus(FT_HANDLE h, uint32_t* status) override
    {
        *status = 0;
        return on(h, [=](tessavo::Driver& d, FT_HANDLE i) { return d.getModemStatus(i, status); });
    }
    FT_STATUS close(FT_HANDLE h) override
    {
        std::pair<std::shared_ptr<tessavo::Driver>, FT_HANDLE> found;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
            if (it == handles_.end())
                return FT_INVALID_HANDLE;
            found = it->second;
            handles_.erase(it);
        }
        return found.first->close(found.second);
    }

private:
    FT_STATUS text(int index, char* buffer, size_t capacity, const std::function<std::string(const Adapter&)>& of)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (buffer != nullptr && capacity > 0)
            buffer[0] = '\0';
        if (index < 0 || static_cast<size_t>(index) >= adapters_.size() || buffer == nullptr || capacity == 0)
            return FT_DEVICE_NOT_FOUND;
        const std::string value = of(adapters_[static_cast<size_t>(index)]);
        const size_t n = std::min(value.size(), capacity - 1);
        std::memcpy(buffer, value.data(), n);
        buffer[n] = '\0';
        return FT_OK;
    }

    template <typename Op>
    FT_STATUS on(FT_HANDLE h, Op op)
    {
        std::pair<std::shared_ptr<tessavo::Driver>, FT_HANDLE> found;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
            if (it == handles_.end())
                return FT_INVALID_HANDLE;
            found = it->second;
        }
        const FT_STATUS status = op(*found.first, found.second);
        if (status == FT_IO_ERROR) {
            // The device is gone: its adapter leaves the listing.
            std::lock_guard<std::mutex> guard(lock_);
            adapters_.erase(std::remove_if(adapters_.begin(), adapters_.end(),
                                           [&](const Adapter& a) { return a.device == found.first; }),
                            adapters_.end());
        }
        return status;
    }

    mutable std::mutex lock_;
    std::vector<Adapter> adapters_;
    std::map<uintptr_t, std::pair<std::shared_ptr<tessavo::Driver>, FT_HANDLE>> handles_;
    uintptr_t next_ = 1;
    std::vector<int> opened_;
};

std::shared_ptr<tessavo::Driver> instrument(const std::string& options)
{
    std::string why;
    std::shared_ptr<tessavo::Driver> made = tessavo::sim::SimDriver::create(options, &why);
    EXPECT_TRUE(made) << why;
    return made;
}

class LostLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessavo::setTimeScale(tessavo::testScale(0.05));
        ASSERT_EQ(tsv_context_new(0, &context), TSV_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(tsv_context_free(context), TSV_OK);
        tessavo::setTimeScale(0);
    }

    // Opened and, with `identify`, identified; null on failure.
    tsv_session* open(const std::string& url, unsigned flags, Seen& seen, bool identify = true)
    {
        tsv_session* s = nullptr;
        EXPECT_EQ(tsv_open(context, url.c_str(), flags, &kCallbacks, &seen, &s), TSV_OK) << url;
        return ready(s, seen, identify);
    }

    // The same on `bus`, its first adapter followed by its serial.
    tsv_session* openOnBus(std::unique_ptr<Bus> bus, unsigned flags, Seen& seen)
    {
        tsv_session* s = nullptr;
        auto bound = tessavo::session::bindDriver(std::move(bus), tessavo::OpenTarget{}, true);
        EXPECT_EQ(tessavo::session::openOnDriver(context, "d2xx:index=0", std::move(bound), flags, &kCallbacks,
                                                 &seen, &s),
                  TSV_OK);
        return ready(s, seen, true);
    }

    static tsv_session* ready(tsv_session* s, Seen& seen, bool identify)
    {
        if (s == nullptr)
            return nullptr;
        EXPECT_EQ(tsv_set_log_callback(s, onLine, &seen), TSV_OK);
        if (identify) {
            EXPECT_EQ(tsv_identify(s, nullptr), TSV_OK);
        }
        return s;
    }

    static unsigned start(tsv_session* s, bool upload)
    {
        unsigned transfer = 0;
        const tsv_status started =
            upload ? tsv_start_upload(s, sampleStream().data(), sampleStream().size(), TSV_UPLOAD_FORCE, &transfer)
                   : tsv_start_download(s, &transfer);
        EXPECT_EQ(started, TSV_OK);
        return transfer;
    }

    static tsv_status waitEnd(tsv_session* s, unsigned transfer)
    {
        tsv_status end = TSV_ERR_IO;
        EXPECT_EQ(tsv_wait(s, transfer, 60000, &end), TSV_OK);
        return end;
    }

    static Bytes data(tsv_session* s)
    {
        size_t length = 0;
        tsv_get_data(s, nullptr, 0, &length);
        Bytes bytes(length);
        EXPECT_EQ(tsv_get_data(s, bytes.data(), bytes.size(), &length), TSV_OK);
        bytes.resize(length);
        return bytes;
    }

    static std::string identitySerial(tsv_session* s)
    {
        tsv_identity identity;
        identity.size = sizeof identity;
        EXPECT_EQ(tsv_get_identity(s, &identity), TSV_OK);
        return identity.serial;
    }

    tsv_context* context = nullptr;
    std::deque<Seen> seens;
};

// The loss at a frame of each kind of transfer: in the middle of the data,
// and at a step that waits for its one answer (the start, the mode switch,
// the preparation). The session ends its transfer once, as a lost link; a
// second session, its transfer running at the same time, ends as usual.
TEST_F(LostLinks, OneEndAndOneLossPerUnplugWhileAnotherSessionGoesOn)
{
    const struct {
        const char* what;
        const char* instrument;  // the other session's
        const char* fault;
        bool upload;
    } rows[] = {
        {"old download, 5th block", "gen=old", "fault=unplug@0x05#5", false},
        {"new download, 5th data frame", "gen=new,chunk=60", "fault=unplug@0x25#5", false},
        {"old upload, 5th block", "gen=old", "fault=unplug@0x03#5", true},
        {"new upload, 3rd data frame", "gen=new,prepare=100", "fault=unplug@0x2C#3", true},
        {"old download, its start", "gen=old", "fault=unplug@0x04#1", false},
        {"new download, its mode switch", "gen=new,chunk=60", "fault=unplug@0x81#1", false},
        {"new upload, its preparation", "gen=new,prepare=100", "fault=unplug@0x29#1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Seen& lost = seens.emplace_back();
        Seen& other = seens.emplace_back();
        tsv_session* a = open(std::string("sim:id=a,") + row.instrument + "," + row.fault, 0, lost);
        tsv_session* b = open(std::string("sim:id=b,") + row.instrument, 0, other);
        ASSERT_TRUE(a && b);
        const unsigned ta = start(a, row.upload);
        const unsigned tb = start(b, row.upload);
        EXPECT_EQ(waitEnd(a, ta), TSV_ERR_NO_DEVICE);
        EXPECT_EQ(waitEnd(b, tb), TSV_OK);
        ASSERT_TRUE(lost.waitFor([&] { return !lost.ends.empty() && !lost.states.empty(); }));
        ASSERT_TRUE(other.waitFor([&] { return !other.ends.empty(); }));
        if (!row.upload) {
            EXPECT_EQ(data(b), sampleStream());
        }
        // Without the flag the session stays lost, though the emulated
        // device would open again.
        EXPECT_EQ(tsv_start_download(a, nullptr), TSV_ERR_NO_DEVICE);
        EXPECT_EQ(tsv_identify(a, nullptr), TSV_ERR_NO_DEVICE);
        char text[128] = {};
        EXPECT_EQ(tsv_get_end_text(a, text, sizeof text, nullptr), TSV_OK);
        EXPECT_STREQ(text, kLostText);
        {
            std::lock_guard<std::mutex> guard(lost.lock);
            EXPECT_EQ(lost.ends, (std::vector<tsv_status>{TSV_ERR_NO_DEVICE}));
            EXPECT_EQ(lost.texts, (std::vector<std::string>{kLostText}));
            EXPECT_EQ(lost.states, (std::vector<int>{TSV_STATE_LOST}));
        }
        {
            std::lock_guard<std::mutex> guard(other.lock);
            EXPECT_EQ(other.ends, (std::vector<tsv_status>{TSV_OK}));
            EXPECT_TRUE(other.states.empty());
        }
        EXPECT_EQ(tsv_close(a), TSV_OK);
        EXPECT_EQ(tsv_close(b), TSV_OK);
    }
}

// Without the flag nothing looks for the instrument: many periods of the
// search later the session is still lost, with one state call.
TEST_F(LostLinks, WithoutTheFlagASessionStaysLost)
{
    Seen& seen = seens.emplace_back();
    tsv_session* s = open("sim:gen=new,chunk=60,fault=unplug@0x25#5", 0, seen);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(waitEnd(s, start(s, false)), TSV_ERR_NO_DEVICE);
    ASSERT_TRUE(seen.waitStates(1));
    // Forty periods of the search (250 ms each, scaled).
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(tessavo::scaledMs(10000)));
    EXPECT_EQ(seen.statesNow(), (std::vector<int>{TSV_STATE_LOST}));
    EXPECT_EQ(tsv_start_download(s, nullptr), TSV_ERR_NO_DEVICE);
    EXPECT_EQ(tsv_identify(s, nullptr), TSV_ERR_NO_DEVICE);
    EXPECT_EQ(tsv_close(s), TSV_OK);
}

TEST_F(LostLinks, AnUnknownOpenFlagIsRefused)
{
    tsv_session* s = nullptr;
    EXPECT_EQ(tsv_open(context, "sim:", TSV_OPEN_REATTACH << 1, nullptr, nullptr, &s), TSV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tsv_open(context, "sim:", 0x80000000u | TSV_OPEN_REATTACH, nullptr, nullptr, &s),
              TSV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// With the flag: the emulated device opens again after the loss; the
// session reports it and the next download, without a new open, gives the
// instrument's bytes. A second loss is reported and found again the same way.
TEST_F(LostLinks, AReattachedSessionDownloadsAgain)
{
    for (const char* url : {"sim:gen=old,fault=unplug@0x05#5,fault=unplug@0x05#30", "sim:gen=new,chunk=60,fault=unplug@0x25#5,fault=unplug@0x25#40"}) {
        SCOPED_TRACE(url);
        Seen& seen = seens.emplace_back();
        tsv_session* s = open(url, TSV_OPEN_REATTACH, seen);
        ASSERT_NE(s, nullptr);
        const std::string serial = identitySerial(s);
        for (int loss = 1; loss <= 2; ++loss) {
            EXPECT_EQ(waitEnd(s, start(s, false)), TSV_ERR_NO_DEVICE);
            ASSERT_TRUE(seen.waitStates(2 * static_cast<size_t>(loss)));
        }
        EXPECT_EQ(seen.statesNow(), (std::vector<int>{TSV_STATE_LOST, TSV_STATE_REATTACHED, TSV_STATE_LOST,
                                                      TSV_STATE_REATTACHED}));
        EXPECT_EQ(waitEnd(s, start(s, false)), TSV_OK);
        EXPECT_EQ(data(s), sampleStream());
        EXPECT_EQ(identitySerial(s), serial);
        EXPECT_EQ(tsv_close(s), TSV_OK);
    }
}

// The adapter comes back at another place in the listing, behind another
// adapter: the session finds it by its serial and opens it there.
TEST_F(LostLinks, FoundAgainAtAnotherIndexByItsSerial)
{
    auto ours = instrument("gen=new,chunk=60,fault=unplug@0x25#5");
    auto stranger = instrument("gen=old,serial=777777");
    auto made = std::make_unique<Bus>();
    Bus& bus = *made;
    bus.plug({{"FTKAV01", ours}, {"FTOTHER", stranger}});
    Seen& seen = seens.emplace_back();
    tsv_session* s = openOnBus(std::move(made), TSV_OPEN_REATTACH, seen);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(waitEnd(s, start(s, false)), TSV_ERR_NO_DEVICE);
    ASSERT_TRUE(seen.waitStates(1));
    bus.plug({{"FTOTHER", stranger}, {"FTNOTHING", nullptr}, {"FTKAV01", ours}});
    ASSERT_TRUE(seen.waitStates(2));
    EXPECT_EQ(seen.statesNow(), (std::vector<int>{TSV_STATE_LOST, TSV_STATE_REATTACHED}));
    EXPECT_EQ(bus.opened().back(), 2);
    EXPECT_EQ(waitEnd(s, start(s, false)), TSV_OK);
    EXPECT_EQ(data(s), sampleStream());
    EXPECT_EQ(tsv_close(s), TSV_OK);
}

// Another instrument behind the session's adapter (another serial, or the
// same serial of the other generation) is refused, and the session goes on
// looking until its own instrument is back.
TEST_F(LostLinks, AnotherInstrumentBehindTheAdapterIsRefused)
{
    for (const char* impostor : {"gen=new,serial=999999", "gen=old"}) {
        SCOPED_TRACE(impostor);
        auto made = std::make_unique<Bus>();
        Bus& bus = *made;
        bus.plug({{"FTKAV01", instrument("gen=new,chunk=60,fault=unplug@0x25#5")}});
        Seen& seen = seens.emplace_back();
        tsv_session* s = openOnBus(std::move(made), TSV_OPEN_REATTACH, seen);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(waitEnd(s, start(s, false)), TSV_ERR_NO_DEVICE);
        ASSERT_TRUE(seen.waitStates(1));
        bus.plug({{"FTKAV01", instrument(impostor)}});
        ASSERT_TRUE(seen.waitLine("Reattach refused"));
        EXPECT_EQ(seen.statesNow(), (std::vector<int>{TSV_STATE_LOST}));
        EXPECT_EQ(tsv_start_download(s, nullptr), TSV_ERR_NO_DEVICE);
        EXPECT_EQ(identitySerial(s), "041234");

        bus.plug({{"FTKAV01", instrument("gen=new,chunk=60")}});
        ASSERT_TRUE(seen.waitStates(2));
        EXPECT_EQ(seen.statesNow(), (std::vector<int>{TSV_STATE_LOST, TSV_STATE_REATTACHED}));
        EXPECT_EQ(waitEnd(s, start(s, false)), TSV_OK);
        EXPECT_EQ(data(s), sampleStream());
        EXPECT_EQ(tsv_close(s), TSV_OK);
    }
}

// A close while the session looks returns without waiting for the search's
// period: with the period at 10 s here, a close that waited for it would
// take that long.
TEST_F(LostLinks, ACloseWhileLookingReturnsAtOnce)
{
    auto made = std::make_unique<Bus>();
    Bus& bus = *made;
    bus.plug({{"FTKAV01", instrument("gen=new,chunk=60,fault=unplug@0x25#5")}});
    Seen& seen = seens.emplace_back();
    tsv_session* s = openOnBus(std::move(made), TSV_OPEN_REATTACH, seen);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(waitEnd(s, start(s, false)), TSV_ERR_NO_DEVICE);
    ASSERT_TRUE(seen.waitStates(1));
    ASSERT_TRUE(seen.waitLine("looking for the instrument again"));
    const size_t opens = bus.opened().size();
    tessavo::setTimeScale(40);
    // One period of the search at the new scale begins.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bus.opened().size(), opens) << "nothing was there to open";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(tsv_close(s), TSV_OK);  // the bus goes with the session
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
