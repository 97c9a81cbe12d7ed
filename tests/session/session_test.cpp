// The session API through its C functions, against emulated instruments
// (sim: URLs), each session an instrument of its own.
#include "tessavo/session.h"

#include "core/clock.h"
#include "session/url.h"
#include "sim/export_stream.h"
#include "sim/sample_database.h"
#include "sim/sim_driver.h"
#include "usb/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

const Bytes& sampleStream()
{
    static const Bytes stream = tessavo::sim::exportStream(tessavo::sim::sampleImage(), "KAVLO", "041234");
    return stream;
}

// What the callbacks of a session saw.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<unsigned> ends;
    std::vector<tsv_status> statuses;
    std::vector<int> states;
    int progress = 0;
    // Set once tsv_close has returned: a callback after it is a fault.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    // Run in the callbacks; set before the transfer that calls them starts.
    std::function<void(tsv_session*, int)> onProgress;
    std::function<void(tsv_session*)> onEnd;
    // A transfer to cancel at the next progress call, 0 for none.
    std::atomic<unsigned> cancelAtProgress{0};

    bool waitEnds(size_t n, std::chrono::seconds limit = 60s)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return ends.size() >= n; });
    }
    bool waitProgress(std::chrono::seconds limit = 60s)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return progress > 0 || !ends.empty(); });
    }
};

void onProgress(tsv_session* session, void* user, unsigned, int value)
{
    auto* seen = static_cast<Seen*>(user);
    if (seen->closed.load())
        seen->late.fetch_add(1);
    {
        // Notified under the lock: the waiter may end the test and destroy
        // `seen` as soon as it sees the change.
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->progress = value;
        seen->changed.notify_all();
    }
    if (const unsigned transfer = seen->cancelAtProgress.exchange(0))
        tsv_cancel(session, transfer);
    if (seen->onProgress)
        seen->onProgress(session, value);
}

void onEnd(tsv_session* session, void* user, unsigned transfer, tsv_status status, const char*)
{
    auto* seen = static_cast<Seen*>(user);
    if (seen->closed.load())
        seen->late.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->ends.push_back(transfer);
        seen->statuses.push_back(status);
        seen->changed.notify_all();
    }
    if (seen->onEnd)
        seen->onEnd(session);
}

bool waitForFlag(const std::atomic<bool>& flag)
{
    for (int i = 0; i < 60000 && !flag.load(); ++i)
        std::this_thread::sleep_for(1ms);
    return flag.load();
}

// Until `value` leaves its initial 1.
bool waitForValue(const std::atomic<int>& value)
{
    for (int i = 0; i < 60000 && value.load() == 1; ++i)
        std::this_thread::sleep_for(1ms);
    return value.load() != 1;
}

void onState(tsv_session*, void* user, int state)
{
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->states.push_back(state);
    seen->changed.notify_all();
}

const tsv_callbacks kCallbacks = {sizeof(tsv_callbacks), onProgress, onEnd, onState};

// What a log callback saw.
struct LogSeen {
    std::mutex lock;
    std::vector<std::string> lines;
    size_t dropped = 0;
    std::thread::id thread;
    bool otherThread = false;  // a line on another thread than the first
    // Set once tsv_close has returned: a line after it is a fault.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
};

void onLogLine(tsv_session*, void* user, const char* line, size_t dropped)
{
    auto* seen = static_cast<LogSeen*>(user);
    if (seen->closed.load())
        seen->late.fetch_add(1);
    std::lock_guard<std::mutex> guard(seen->lock);
    if (seen->lines.empty())
        seen->thread = std::this_thread::get_id();
    else if (seen->thread != std::this_thread::get_id())
        seen->otherThread = true;
    seen->lines.emplace_back(line);
    seen->dropped += dropped;
}

// The lines of a log file, each as a log callback gets it (without "\n").
std::vector<std::string> fileLines(const std::filesystem::path& dir)
{
    std::vector<std::string> lines;
    std::ifstream file(dir / "comunication.log");
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// A folder of its own for one test's log, removed at the end.
struct LogFolder {
    explicit LogFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() /
               ("tessavo-session-log-" + name + "-" + std::to_string(std::random_device{}())))
    {
        std::filesystem::create_directories(path);
    }
    ~LogFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

class Sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessavo::setTimeScale(0.05);
        ASSERT_EQ(tsv_context_new(0, &context), TSV_OK);
    }
    void TearDown() override { EXPECT_EQ(tsv_context_free(context), TSV_OK); }

    tsv_session* open(const std::string& url, Seen* seen, bool identify = true)
    {
        tsv_session* s = nullptr;
        EXPECT_EQ(tsv_open(context, url.c_str(), 0, seen != nullptr ? &kCallbacks : nullptr, seen, &s), TSV_OK) << url;
        if (s != nullptr && identify) {
            EXPECT_EQ(tsv_identify(s, nullptr), TSV_OK) << url;
        }
        return s;
    }

    static Bytes data(tsv_session* s)
    {
        size_t length = 0;
        const tsv_status asked = tsv_get_data(s, nullptr, 0, &length);
        EXPECT_EQ(asked, length == 0 ? TSV_OK : TSV_ERR_BUFFER_TOO_SMALL);
        Bytes bytes(length);
        EXPECT_EQ(tsv_get_data(s, bytes.data(), bytes.size(), &length), TSV_OK);
        bytes.resize(length);
        return bytes;
    }

    static std::string endText(tsv_session* s)
    {
        char text[256] = {};
        EXPECT_EQ(tsv_get_end_text(s, text, sizeof text, nullptr), TSV_OK);
        return text;
    }

    // Downloads on `s` and waits for the end.
    static tsv_status download(tsv_session* s)
    {
        unsigned transfer = 0;
        EXPECT_EQ(tsv_start_download(s, &transfer), TSV_OK);
        tsv_status end = TSV_ERR_IO;
        EXPECT_EQ(tsv_wait(s, transfer, 60000, &end), TSV_OK);
        return end;
    }

    // Lives until the context is freed, after the callback thread has
    // ended: a callback may still run when a test's body returns.
    Seen& make() { return seens.emplace_back(); }

    tsv_context* context = nullptr;
    std::deque<Seen> seens;
};

TEST(PortUrls, ParsedInOnePlace)
{
    using tessavo::OpenTarget;
    using tessavo::session::PortUrl;
    struct Row {
        const char* url;
        bool ok;
        PortUrl::Kind kind;
        const char* key;
    };
    const Row rows[] = {
        {"auto", true, PortUrl::Kind::Auto, "auto"},
        {"d2xx:serial=FT12AB", true, PortUrl::Kind::D2xx, "d2xx:serial=FT12AB"},
        {"d2xx:desc=KAVLO USB", true, PortUrl::Kind::D2xx, "d2xx:desc=KAVLO USB"},
        {"d2xx:loc=0x2132", true, PortUrl::Kind::D2xx, "d2xx:loc=8498"},
        {"d2xx:loc=8498", true, PortUrl::Kind::D2xx, "d2xx:loc=8498"},
        {"d2xx:index=1", true, PortUrl::Kind::D2xx, "d2xx:index=1"},
        {"tty:/dev/ttyUSB0", true, PortUrl::Kind::Tty, "tty:/dev/ttyUSB0"},
        {"sim:id=a,gen=old", true, PortUrl::Kind::Sim, "sim:id=a"},
        {"sim:gen=new", true, PortUrl::Kind::Sim, ""},
        {"sim", true, PortUrl::Kind::Sim, ""},
        {"d2xx:serial=", false, PortUrl::Kind::Auto, ""},
        {"d2xx:loc=0x1FFFFFFFF", false, PortUrl::Kind::Auto, ""},
        {"d2xx:loc=-1", false, PortUrl::Kind::Auto, ""},
        {"d2xx:index=256", false, PortUrl::Kind::Auto, ""},
        {"d2xx:color=red", false, PortUrl::Kind::Auto, ""},
        {"d2xx:FT12AB", false, PortUrl::Kind::Auto, ""},
        {"tty:", false, PortUrl::Kind::Auto, ""},
        {"sim:id=a,id=b", false, PortUrl::Kind::Auto, ""},
        {"usb:1", false, PortUrl::Kind::Auto, ""},
        {"", false, PortUrl::Kind::Auto, ""},
    };
    for (const Row& row : rows) {
        PortUrl url;
        std::string why;
        ASSERT_EQ(tessavo::session::parsePortUrl(row.url, url, &why), row.ok) << row.url << ": " << why;
        if (!row.ok) {
            EXPECT_FALSE(why.empty()) << row.url;
            continue;
        }
        EXPECT_EQ(url.kind, row.kind) << row.url;
        EXPECT_EQ(url.key, row.key) << row.url;
    }
    PortUrl sim;
    ASSERT_TRUE(tessavo::session::parsePortUrl("sim:gen=old,id=x,chunk=60", sim, nullptr));
    EXPECT_EQ(sim.simOptions, "gen=old,chunk=60");
    EXPECT_EQ(sim.simId, "x");
}

// The seam finds a device by serial, description or location in the
// listing; the emulated device has all three.
TEST(OpenBy, SerialDescriptionLocationAndIndex)
{
    std::string why;
    auto driver = tessavo::sim::SimDriver::create("gen=old", &why);
    ASSERT_TRUE(driver) << why;
    using By = tessavo::OpenTarget::By;
    const struct {
        tessavo::OpenTarget target;
        bool found;
    } rows[] = {
        {{By::Serial, 0, tessavo::sim::kDeviceSerial, 0}, true},
        {{By::Description, 0, tessavo::sim::kDeviceDescription, 0}, true},
        {{By::Location, 0, "", tessavo::sim::kDeviceLocation}, true},
        {{By::Index, 0, "", 0}, true},
        {{By::Serial, 0, "NOSUCH", 0}, false},
        {{By::Location, 0, "", 0x9999}, false},
        {{By::Index, 1, "", 0}, false},
    };
    for (const auto& row : rows) {
        FT_HANDLE handle = nullptr;
        const FT_STATUS status = driver->openBy(row.target, &handle);
        EXPECT_EQ(status == FT_OK, row.found) << row.target.text << " " << row.target.location;
        if (status == FT_OK)
            driver->close(handle);
        else
            EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(Sessions, TwoGenerationsDownloadAtOnceEachItsOwnBytes)
{
    Seen& oldSeen = make();
    Seen& newSeen = make();
    tsv_session* old = open("sim:id=old,gen=old", &oldSeen);
    tsv_session* fresh = open("sim:id=new,gen=new", &newSeen);
    ASSERT_TRUE(old && fresh);
    tsv_identity identity;
    identity.size = sizeof identity;
    ASSERT_EQ(tsv_identify(old, &identity), TSV_OK);
    EXPECT_EQ(identity.generation, TSV_GENERATION_OLD);
    EXPECT_STREQ(identity.name, "KAVLO");
    EXPECT_STREQ(identity.serial, "041234");
    ASSERT_EQ(tsv_identify(fresh, &identity), TSV_OK);
    EXPECT_EQ(identity.generation, TSV_GENERATION_NEW);

    unsigned a = 0, b = 0;
    ASSERT_EQ(tsv_start_download(old, &a), TSV_OK);
    ASSERT_EQ(tsv_start_download(fresh, &b), TSV_OK);
    ASSERT_TRUE(oldSeen.waitEnds(1));
    ASSERT_TRUE(newSeen.waitEnds(1));
    tsv_status end = TSV_ERR_IO;
    EXPECT_EQ(tsv_wait(old, a, 0, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK);
    EXPECT_EQ(tsv_wait(fresh, b, 0, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK);
    EXPECT_EQ(endText(old), "OK");
    EXPECT_EQ(data(old), sampleStream());
    EXPECT_EQ(data(fresh), sampleStream());
    EXPECT_GT(oldSeen.progress, 0);
    EXPECT_GT(newSeen.progress, 0);

    // Bytes that do not read as a database are refused unless forced, and
    // nothing starts; a downloaded database goes back up as it is.
    Bytes upload(500, 'p');
    EXPECT_EQ(tsv_start_upload(fresh, upload.data(), upload.size(), 0, &b), TSV_ERR_INVALID_BUFFER);
    EXPECT_EQ(tsv_start_upload(old, upload.data(), upload.size(), 0, &b), TSV_ERR_INVALID_BUFFER);
    const Bytes database = data(fresh);
    ASSERT_EQ(tsv_start_upload(fresh, database.data(), database.size(), 0, &b), TSV_OK);
    EXPECT_EQ(tsv_wait(fresh, b, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK) << endText(fresh);
    ASSERT_TRUE(newSeen.waitEnds(2));

    // An upload is a copy: the host's buffer may change once the start has returned.
    ASSERT_EQ(tsv_start_upload(fresh, upload.data(), upload.size(), TSV_UPLOAD_FORCE, &b), TSV_OK);
    std::fill(upload.begin(), upload.end(), 0);
    EXPECT_EQ(tsv_wait(fresh, b, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK) << endText(fresh);
    ASSERT_TRUE(newSeen.waitEnds(3));
    EXPECT_EQ(newSeen.ends, (std::vector<unsigned>{1, 2, 3}));
    tsv_close(old);
    tsv_close(fresh);
}

TEST_F(Sessions, APortHeldIsRefusedAndListed)
{
    tsv_session* first = open("sim:id=bench,gen=old", nullptr, false);
    EXPECT_EQ(tsv_start_download(first, nullptr), TSV_ERR_NOT_IDENTIFIED);
    ASSERT_NE(first, nullptr);
    tsv_session* second = nullptr;
    EXPECT_EQ(tsv_open(context, "sim:id=bench,gen=new", 0, nullptr, nullptr, &second), TSV_ERR_BUSY);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(tsv_open(context, "bogus:1", 0, nullptr, nullptr, &second), TSV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tsv_open(context, "tty:/nonexistent/tty", 0, nullptr, nullptr, &second), TSV_ERR_NO_DEVICE);

    tsv_port_info** ports = nullptr;
    size_t count = 0;
    ASSERT_EQ(tsv_list_ports(context, &ports, &count), TSV_OK);
    bool listed = false;
    for (size_t i = 0; i < count; ++i)
        if (std::string(ports[i]->url) == "sim:id=bench,gen=old")
            listed = ports[i]->held == 1 && ports[i]->size == sizeof(tsv_port_info);
    EXPECT_EQ(ports[count], nullptr);
    tsv_free_port_list(ports);
    EXPECT_TRUE(listed);

    EXPECT_EQ(tsv_close(first), TSV_OK);
    second = open("sim:id=bench,gen=new", nullptr, false);
    EXPECT_NE(second, nullptr);
    tsv_close(second);
}

// The port list's field holds 319 characters: a longer URL is listed by its
// key, so that what the list shows still names the port held.
TEST_F(Sessions, ALongUrlIsListedByItsKey)
{
    std::string url = "sim:";
    for (int i = 0; i < 40; ++i)
        url += "gen=old,";
    url += "id=long";
    tsv_session* held = open(url, nullptr, false);
    ASSERT_NE(held, nullptr);
    tsv_port_info** ports = nullptr;
    size_t count = 0;
    ASSERT_EQ(tsv_list_ports(context, &ports, &count), TSV_OK);
    std::string shown;
    for (size_t i = 0; i < count; ++i)
        if (ports[i]->held == 1)
            shown = ports[i]->url;
    tsv_free_port_list(ports);
    EXPECT_EQ(shown, "sim:id=long");
    tsv_session* second = nullptr;
    EXPECT_EQ(tsv_open(context, shown.c_str(), 0, nullptr, nullptr, &second), TSV_ERR_BUSY);
    tsv_close(held);
}

TEST_F(Sessions, OfEightRacingStartsOneIsAcceptedAndEndsOnce)
{
    Seen& seen = make();
    tsv_session* s = open("sim:gen=new", &seen);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);
    std::atomic<int> accepted{0}, busy{0}, go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (go.load() == 0) {
            }
            const tsv_status r = i % 2 == 0 ? tsv_start_download(s, nullptr)
                                             : tsv_start_upload(s, "abc", 3, TSV_UPLOAD_FORCE, nullptr);
            (r == TSV_OK ? accepted : busy).fetch_add(1);
        });
    go.store(1);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(busy.load(), 7);
    ASSERT_TRUE(seen.waitEnds(1));
    ASSERT_EQ(tsv_wait(s, 1, 60000, nullptr), TSV_OK);
    std::this_thread::sleep_for(50ms);  // room for a second end, were there one
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.ends, (std::vector<unsigned>{1}));
}

// A cancel before the procedure has begun, at its first progress (from the
// callback itself), and after the natural end: one end each, and the next
// download still works, with the instrument back in the old mode.
TEST_F(Sessions, CancelInEveryPhaseGivesOneEnd)
{
    for (const char* gen : {"gen=new,chunk=60", "gen=old"}) {
        SCOPED_TRACE(gen);
        Seen& seen = make();
        tsv_session* s = open(std::string("sim:") + gen, &seen);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(tsv_cancel(s, 1), TSV_ERR_NOT_FOUND);

        unsigned t = 0;
        ASSERT_EQ(tsv_start_download(s, &t), TSV_OK);
        EXPECT_EQ(tsv_cancel(s, t), TSV_OK);
        tsv_status end = TSV_OK;
        ASSERT_EQ(tsv_wait(s, t, 60000, &end), TSV_OK);
        EXPECT_EQ(end, TSV_CANCELLED) << endText(s);

        seen.cancelAtProgress.store(2);
        ASSERT_EQ(tsv_start_download(s, &t), TSV_OK);
        ASSERT_EQ(tsv_wait(s, t, 60000, &end), TSV_OK);
        EXPECT_EQ(end, TSV_CANCELLED) << endText(s);

        ASSERT_TRUE(seen.waitEnds(2));
        ASSERT_EQ(download(s), TSV_OK);
        EXPECT_EQ(tsv_cancel(s, 3), TSV_OK);  // ended already: nothing to do
        EXPECT_EQ(data(s), sampleStream());
        ASSERT_TRUE(seen.waitEnds(3));
        std::this_thread::sleep_for(50ms);
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            EXPECT_EQ(seen.ends, (std::vector<unsigned>{1, 2, 3}));
        }
        tsv_close(s);
    }
}

TEST_F(Sessions, BlockingCallsOnTheCallbackThreadAreRefused)
{
    Seen& seen = make();
    tsv_session* s = open("sim:gen=new", &seen);
    ASSERT_NE(s, nullptr);
    std::atomic<int> wait{1}, identify{1}, freeing{1};
    seen.onEnd = [&](tsv_session* session) {
        wait.store(tsv_wait(session, 1, -1, nullptr));
        identify.store(tsv_identify(session, nullptr));
        freeing.store(tsv_context_free(context));
    };
    ASSERT_EQ(tsv_start_download(s, nullptr), TSV_OK);
    ASSERT_TRUE(seen.waitEnds(1));
    ASSERT_TRUE(waitForValue(freeing));
    EXPECT_EQ(wait.load(), TSV_ERR_WRONG_THREAD);
    EXPECT_EQ(identify.load(), TSV_ERR_WRONG_THREAD);
    EXPECT_EQ(freeing.load(), TSV_ERR_WRONG_THREAD);
}

TEST_F(Sessions, CloseFromCallbacksOfItsOwnAndOfAnotherSession)
{
    Seen& first = make();
    Seen& second = make();
    tsv_session* a = open("sim:gen=new,chunk=60", &first);
    tsv_session* b = open("sim:gen=new,chunk=60", &second);
    ASSERT_TRUE(a && b);
    // a closes itself at its first progress, b at its end.
    first.onProgress = [&](tsv_session* session, int) {
        if (!first.closed.load()) {
            EXPECT_EQ(tsv_close(session), TSV_OK);
            first.closed.store(true);
        }
    };
    std::atomic<bool> bClosed{false};
    second.onEnd = [&](tsv_session* session) {
        EXPECT_EQ(tsv_close(session), TSV_OK);
        second.closed.store(true);
        bClosed.store(true);
    };
    ASSERT_EQ(tsv_start_download(a, nullptr), TSV_OK);
    ASSERT_EQ(tsv_start_download(b, nullptr), TSV_OK);
    ASSERT_TRUE(waitForFlag(bClosed));
    ASSERT_TRUE(first.closed.load() || first.waitProgress());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.late.load(), 0);
    EXPECT_EQ(second.late.load(), 0);

    // One session's callback closes the other.
    Seen& third = make();
    Seen& fourth = make();
    tsv_session* c = open("sim:gen=new,chunk=60", &third);
    tsv_session* d = open("sim:gen=new,chunk=60", &fourth);
    ASSERT_TRUE(c && d);
    std::atomic<bool> dClosed{false};
    third.onProgress = [&](tsv_session*, int) {
        if (!dClosed.exchange(true)) {
            EXPECT_EQ(tsv_close(d), TSV_OK);
            fourth.closed.store(true);
        }
    };
    ASSERT_EQ(tsv_start_download(d, nullptr), TSV_OK);
    ASSERT_EQ(tsv_start_download(c, nullptr), TSV_OK);
    ASSERT_TRUE(third.waitEnds(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(dClosed.load());
    EXPECT_EQ(fourth.late.load(), 0);
    tsv_close(c);
}

// The I/O threads never wait for a callback: while the callback thread is
// held in one session's first progress call, both sessions' downloads run
// to their ends.
TEST_F(Sessions, AHeldCallbackHoldsNoTransfer)
{
    Seen& first = make();
    Seen& second = make();
    tsv_session* a = open("sim:gen=new,chunk=60", &first);
    tsv_session* b = open("sim:gen=old", &second);
    ASSERT_TRUE(a && b);
    std::mutex latch;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> holding{false};
    first.onProgress = [&](tsv_session*, int) {
        if (holding.exchange(true))
            return;
        std::unique_lock<std::mutex> guard(latch);
        released.wait(guard, [&] { return release; });
    };
    unsigned ta = 0, tb = 0;
    ASSERT_EQ(tsv_start_download(a, &ta), TSV_OK);
    ASSERT_EQ(tsv_start_download(b, &tb), TSV_OK);
    tsv_status end = TSV_ERR_IO;
    EXPECT_EQ(tsv_wait(a, ta, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK);
    EXPECT_EQ(tsv_wait(b, tb, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK);
    EXPECT_TRUE(holding.load());
    {
        std::lock_guard<std::mutex> guard(first.lock);
        EXPECT_TRUE(first.ends.empty() && second.ends.empty()) << "an end ran while the callback thread was held";
    }
    EXPECT_EQ(data(a), sampleStream());
    EXPECT_EQ(data(b), sampleStream());
    {
        std::lock_guard<std::mutex> guard(latch);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(first.waitEnds(1));
    EXPECT_TRUE(second.waitEnds(1));
    tsv_close(a);
    tsv_close(b);
}

// A link lost during a download: one state call, one end (no device).
TEST_F(Sessions, ALostLinkGivesOneStateCallAndOneEnd)
{
    Seen& seen = make();
    tsv_session* s = open("sim:gen=new,chunk=60,fault=unplug@0x25#5", &seen);
    ASSERT_NE(s, nullptr);
    unsigned t = 0;
    ASSERT_EQ(tsv_start_download(s, &t), TSV_OK);
    tsv_status end = TSV_OK;
    ASSERT_EQ(tsv_wait(s, t, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_ERR_NO_DEVICE) << endText(s);
    ASSERT_TRUE(seen.waitEnds(1));
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.states, (std::vector<int>{TSV_STATE_LOST}));
    EXPECT_EQ(seen.statuses, (std::vector<tsv_status>{TSV_ERR_NO_DEVICE}));
}

// A log callback gets every line the file gets (the identification's, the
// download's and the decoder's of the old generation), in the order the
// file has them, on the callback thread; without a folder too; none after
// the callback is removed or the session closed.
TEST_F(Sessions, LogLinesGoToTheCallbackAsToTheFile)
{
    for (const char* url : {"sim:id=a,gen=old", "sim:id=b,gen=new,chunk=60"}) {
        SCOPED_TRACE(url);
        LogFolder folder("cb");
        LogSeen lines;
        Seen& seen = make();
        tsv_session* s = open(url, &seen, false);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(tsv_set_log_callback(s, onLogLine, &lines), TSV_OK);
        ASSERT_EQ(tsv_set_log_folder(s, folder.path.string().c_str()), TSV_OK);
        ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);
        ASSERT_EQ(download(s), TSV_OK) << endText(s);
        // The end callback is queued after the download's last line.
        ASSERT_TRUE(seen.waitEnds(1));
        const std::vector<std::string> written = fileLines(folder.path);
        {
            std::lock_guard<std::mutex> guard(lines.lock);
            ASSERT_GT(written.size(), 5u);
            EXPECT_EQ(lines.lines, written);
            EXPECT_EQ(lines.dropped, 0u);
            EXPECT_FALSE(lines.otherThread);
        }
        // Without a folder the lines still come; without a callback none.
        ASSERT_EQ(tsv_set_log_folder(s, nullptr), TSV_OK);
        size_t before = 0;
        {
            std::lock_guard<std::mutex> guard(lines.lock);
            before = lines.lines.size();
        }
        ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);
        ASSERT_EQ(tsv_start_download(s, nullptr), TSV_OK);
        ASSERT_TRUE(seen.waitEnds(2));
        {
            std::lock_guard<std::mutex> guard(lines.lock);
            ASSERT_GT(lines.lines.size(), before);
            EXPECT_TRUE(std::any_of(lines.lines.begin() + static_cast<std::ptrdiff_t>(before), lines.lines.end(),
                                    [](const std::string& l) { return l.find("End transfer: OK") != std::string::npos; }));
            before = lines.lines.size();
        }
        ASSERT_EQ(tsv_set_log_callback(s, nullptr, nullptr), TSV_OK);
        ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);
        EXPECT_TRUE(fileLines(folder.path) == written);  // no file without a folder
        ASSERT_EQ(tsv_set_log_callback(s, onLogLine, &lines), TSV_OK);
        ASSERT_EQ(tsv_start_download(s, nullptr), TSV_OK);
        EXPECT_EQ(tsv_close(s), TSV_OK);
        lines.closed.store(true);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(lines.late.load(), 0);
        std::lock_guard<std::mutex> guard(lines.lock);
        EXPECT_GE(lines.lines.size(), before);
    }
}

// A callback that falls behind loses lines beyond the queue's bound, never
// the writer's time: the lines given plus those counted as dropped are the
// file's. (Each turning on of the log writes its four opening lines.)
TEST(Contexts, LogLinesBeyondTheQueueAreCounted)
{
    tessavo::setTimeScale(0.05);
    tsv_context* context = nullptr;
    ASSERT_EQ(tsv_context_new(TSV_CONTEXT_HOST_DISPATCH, &context), TSV_OK);
    LogFolder folder("drop");
    LogSeen lines;
    tsv_session* s = nullptr;
    ASSERT_EQ(tsv_open(context, "sim:gen=old", 0, nullptr, nullptr, &s), TSV_OK);
    ASSERT_EQ(tsv_set_log_callback(s, onLogLine, &lines), TSV_OK);
    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(tsv_set_log_folder(s, folder.path.string().c_str()), TSV_OK);
    while (tsv_dispatch(context, 0) == TSV_OK) {
    }
    {
        std::lock_guard<std::mutex> guard(lines.lock);
        EXPECT_EQ(lines.lines.size(), 4096u);
    }
    // One more line, to carry the count of those dropped before it.
    ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);
    while (tsv_dispatch(context, 0) == TSV_OK) {
    }
    // The second turning on moved the first one's lines to the backup.
    std::vector<std::string> written = fileLines(folder.path);
    std::ifstream backup(folder.path / "comunication.log.bak");
    for (std::string line; std::getline(backup, line);)
        written.push_back(line);
    {
        std::lock_guard<std::mutex> guard(lines.lock);
        EXPECT_EQ(written.size(), 4400u + 1u);
        EXPECT_EQ(lines.dropped, 4400u - 4096u);
        EXPECT_EQ(lines.lines.size() + lines.dropped, written.size());
    }
    EXPECT_EQ(tsv_close(s), TSV_OK);
    EXPECT_EQ(tsv_context_free(context), TSV_OK);
}

// Closes at random moments of a download, by 20 threads at once each on
// sessions of its own: none waits for ever, no callback (a log line
// neither) comes after the close has returned. (Run under ASan and TSan
// too; the closes mostly wait, so 20 threads keep 1,000 of them within
// seconds in every build.)
TEST_F(Sessions, ClosesAtRandomMoments)
{
    constexpr int kCloses = 1000;
    constexpr int kThreads = 20;
    std::vector<Seen*> all;
    std::deque<LogSeen> logs;
    for (int i = 0; i < kCloses; ++i) {
        all.push_back(&make());
        logs.emplace_back();
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(27 + static_cast<unsigned>(t));
            for (int i = t; i < kCloses; i += kThreads) {
                Seen& seen = *all[static_cast<size_t>(i)];
                LogSeen& log = logs[static_cast<size_t>(i)];
                // Each thread its own instruments: the ids keep the ports apart.
                const std::string url = (i % 2 == 0 ? "sim:gen=new,chunk=60,id=" : "sim:gen=old,id=") +
                                        std::to_string(t);
                tsv_session* s = nullptr;
                if (tsv_open(context, url.c_str(), 0, &kCallbacks, &seen, &s) != TSV_OK ||
                    tsv_set_log_callback(s, onLogLine, &log) != TSV_OK || tsv_identify(s, nullptr) != TSV_OK ||
                    (i % 3 != 0 && tsv_start_download(s, nullptr) != TSV_OK)) {
                    failures.fetch_add(1);
                    tsv_close(s);
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
                if (tsv_close(s) != TSV_OK)
                    failures.fetch_add(1);
                seen.closed.store(true);
                log.closed.store(true);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Callbacks queued before a close are not run after it; give a late one time to show.
    std::this_thread::sleep_for(50ms);
    int late = 0;
    for (int i = 0; i < kCloses; ++i)
        late += all[static_cast<size_t>(i)]->late.load() + logs[static_cast<size_t>(i)].late.load();
    EXPECT_EQ(late, 0);
}

// Freeing the context under transfers of both generations ends them, and a
// context made and freed again and again leaves nothing behind (ASan's leak
// check, the thread count).
TEST(Contexts, FreedMidTransferAndMadeAgainAndAgain)
{
    tessavo::setTimeScale(0.05);
    for (int cycle = 0; cycle < 40; ++cycle) {
        tsv_context* context = nullptr;
        ASSERT_EQ(tsv_context_new(0, &context), TSV_OK);
        Seen oldSeen, newSeen;
        tsv_session* old = nullptr;
        tsv_session* fresh = nullptr;
        ASSERT_EQ(tsv_open(context, "sim:gen=old", 0, &kCallbacks, &oldSeen, &old), TSV_OK);
        ASSERT_EQ(tsv_open(context, "sim:gen=new,chunk=60", 0, &kCallbacks, &newSeen, &fresh), TSV_OK);
        if (cycle % 4 == 0) {
            ASSERT_EQ(tsv_identify(old, nullptr), TSV_OK);
            ASSERT_EQ(tsv_identify(fresh, nullptr), TSV_OK);
            ASSERT_EQ(tsv_start_download(old, nullptr), TSV_OK);
            ASSERT_EQ(tsv_start_download(fresh, nullptr), TSV_OK);
            ASSERT_TRUE(newSeen.waitProgress());
        }
        EXPECT_EQ(tsv_context_free(context), TSV_OK);
        oldSeen.closed.store(true);
        newSeen.closed.store(true);
        EXPECT_EQ(oldSeen.late.load() + newSeen.late.load(), 0);
    }
}

TEST(Contexts, HostDispatchRunsCallbacksOnTheHostThread)
{
    tessavo::setTimeScale(0.05);
    tsv_context* context = nullptr;
    ASSERT_EQ(tsv_context_new(TSV_CONTEXT_HOST_DISPATCH, &context), TSV_OK);
    EXPECT_EQ(tsv_dispatch(context, 0), TSV_ERR_TIMEOUT);
    Seen seen;
    std::thread::id ranOn;
    seen.onEnd = [&](tsv_session* s) {
        ranOn = std::this_thread::get_id();
        EXPECT_EQ(tsv_wait(s, 1, 0, nullptr), TSV_ERR_WRONG_THREAD);
    };
    tsv_session* s = nullptr;
    ASSERT_EQ(tsv_open(context, "sim:gen=new", 0, &kCallbacks, &seen, &s), TSV_OK);
    ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);
    ASSERT_EQ(tsv_start_download(s, nullptr), TSV_OK);
    for (int i = 0; i < 6000 && seen.ends.empty(); ++i)
        tsv_dispatch(context, 10);
    EXPECT_EQ(seen.ends.size(), 1u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(tsv_context_free(context), TSV_OK);

    tsv_context* threaded = nullptr;
    ASSERT_EQ(tsv_context_new(0, &threaded), TSV_OK);
    EXPECT_EQ(tsv_dispatch(threaded, 0), TSV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tsv_context_free(threaded), TSV_OK);
}

// The 29 exports on the process's driver and a session on a port of its
// own, at once: each downloads its own instrument's bytes.
TEST_F(Sessions, ExportsAndASessionAtOnce)
{
    std::string why;
    auto exportsDriver = tessavo::sim::SimDriver::create("gen=old", &why);
    ASSERT_TRUE(exportsDriver) << why;
    tessavo::setDriver(std::move(exportsDriver));
    char name[64] = {};
    int length = 0;
    ASSERT_EQ(initUsbSerial(name, sizeof name, &length), 1);
    ASSERT_EQ(sendLink(), 1);

    Seen& seen = make();
    tsv_session* s = open("sim:gen=new,chunk=60", &seen);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(tsv_identify(s, nullptr), TSV_OK);

    ASSERT_EQ(startTransferFromKavlo(), 1);
    unsigned t = 0;
    ASSERT_EQ(tsv_start_download(s, &t), TSV_OK);
    for (int i = 0; i < 60000 && isFromTransfer() == 1; ++i)
        std::this_thread::sleep_for(1ms);
    tsv_status end = TSV_ERR_IO;
    ASSERT_EQ(tsv_wait(s, t, 60000, &end), TSV_OK);
    EXPECT_EQ(end, TSV_OK);

    char text[256] = {};
    getLastError(text, sizeof text);
    EXPECT_STREQ(text, "OK");
    Bytes exported(static_cast<size_t>(getKavDataLength()));
    ASSERT_EQ(getKavloData(exported.data(), static_cast<int>(exported.size())), static_cast<int>(exported.size()));
    EXPECT_EQ(exported, sampleStream());
    EXPECT_EQ(data(s), sampleStream());
    EXPECT_EQ(isNewMode(), 0);
    tsv_close(s);
    resetLibrary();
    tessavo::setDriver(nullptr);
}

}  // namespace
