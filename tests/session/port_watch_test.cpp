// The port watch through its C functions: ports that the test adds and
// removes on a context's own port source, device events it fires, and the
// real listing over the emulator's D2XX library.
#include "tessavo/session.h"

#include "core/clock.h"
#include "session/ports.h"
#include "tests/slowness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tessavo::session::makePort;

// A waiting limit that only a fault reaches.
constexpr auto kLimit = 60s;

// The ports of a fake system and its device events.
struct FakeSystem {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<tsv_port_info> ports;
    bool failing = false;  // the next listings fail part way: they give only the last port
    int wakes = 0;
    bool interrupted = false;
    std::vector<std::string> removed;  // tty removals the next wake reports
    int listings = 0;

    // Until a round that started after this call has queued its reports.
    void waitForRound()
    {
        std::unique_lock<std::mutex> guard(lock);
        const int from = listings;
        for (int round = 1; round <= 2; ++round) {
            ++wakes;
            changed.notify_all();
            // The second listing starts once the first has queued its reports.
            ASSERT_TRUE(changed.wait_for(guard, kLimit, [&] { return listings >= from + round; }));
        }
    }

    void add(const std::string& url, const std::string& description = "")
    {
        std::lock_guard<std::mutex> guard(lock);
        tsv_port_info port = makePort(url);
        std::strncpy(port.description, description.c_str(), sizeof port.description - 1);
        if (url.rfind("tty:", 0) == 0)
            std::strncpy(port.tty_path, url.c_str() + 4, sizeof port.tty_path - 1);
        ports.push_back(port);
    }
    void drop(const std::string& url)
    {
        std::lock_guard<std::mutex> guard(lock);
        ports.erase(std::remove_if(ports.begin(), ports.end(), [&url](const tsv_port_info& p) { return url == p.url; }),
                    ports.end());
    }
    // A device event: the watch lists again (`removedTty`: a tty it names removed).
    void wake(const std::string& removedTty = "")
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!removedTty.empty())
            removed.push_back(removedTty);
        ++wakes;
        changed.notify_all();
    }
};

class FakeEvents final : public tessavo::PortEvents {
public:
    explicit FakeEvents(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
    bool wait(std::chrono::milliseconds timeout) override
    {
        std::unique_lock<std::mutex> guard(system_->lock);
        system_->changed.wait_for(guard, timeout, [this] { return system_->wakes > 0 || system_->interrupted; });
        const bool woke = system_->wakes > 0;
        system_->wakes = 0;
        system_->interrupted = false;
        return woke;
    }
    void interrupt() override
    {
        std::lock_guard<std::mutex> guard(system_->lock);
        system_->interrupted = true;
        system_->changed.notify_all();
    }
    std::vector<std::string> removedTtys() override
    {
        std::lock_guard<std::mutex> guard(system_->lock);
        std::vector<std::string> taken;
        taken.swap(system_->removed);
        return taken;
    }

private:
    std::shared_ptr<FakeSystem> system_;
};

tessavo::session::PortSource fakeSource(const std::shared_ptr<FakeSystem>& system, bool events = true)
{
    tessavo::session::PortSource source;
    source.list = [system](std::vector<tsv_port_info>& out) {
        std::lock_guard<std::mutex> guard(system->lock);
        ++system->listings;
        system->changed.notify_all();
        if (system->failing) {
            if (!system->ports.empty())
                out.push_back(system->ports.back());
            return false;
        }
        out.insert(out.end(), system->ports.begin(), system->ports.end());
        return true;
    };
    if (events)
        source.events = [system](std::string*) { return std::make_unique<FakeEvents>(system); };
    else
        source.events = [](std::string* why) {
            *why = "none";
            return std::unique_ptr<tessavo::PortEvents>();
        };
    return source;
}

// What a watch's callback saw: "+URL" for an arrival, "-URL" for a removal.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<tsv_port_info> ports;
    tsv_context* context = nullptr;
    std::thread::id thread;
    bool otherThread = false;
    bool wrongContext = false;
    // Set once the watch has ended: a callback after it is a fault.
    std::atomic<bool> ended{false};
    std::atomic<int> late{0};
    std::function<void(int event, const tsv_port_info* port)> also;

    // The events but the barriers' (see Watches::sync).
    std::vector<std::string> real()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> kept;
        for (const std::string& e : events)
            if (e.find("barrier:") == std::string::npos)
                kept.push_back(e);
        return kept;
    }
    bool waitFor(const std::string& event)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kLimit,
                                [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
};

void onPort(tsv_context* context, void* user, int event, const tsv_port_info* port)
{
    auto* seen = static_cast<Seen*>(user);
    if (seen->ended.load())
        seen->late.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(seen->lock);
        if (seen->events.empty() && seen->ports.empty())
            seen->thread = std::this_thread::get_id();
        else if (seen->thread != std::this_thread::get_id())
            seen->otherThread = true;
        if (context != seen->context)
            seen->wrongContext = true;
        seen->events.push_back((event == TSV_PORT_ARRIVED ? "+" : event == TSV_PORT_REMOVED ? "-" : "?") +
                               std::string(port->url));
        seen->ports.push_back(*port);
    }
    if (seen->also)
        seen->also(event, port);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->changed.notify_all();
}

using Events = std::vector<std::string>;

// A context whose ports come from a fake system.
class Watches : public ::testing::Test {
protected:
    void SetUp() override { makeContext(0); }
    void TearDown() override
    {
        if (context != nullptr) {
            EXPECT_EQ(tsv_context_free(context), TSV_OK);
        }
    }
    void makeContext(unsigned flags, bool events = true)
    {
        ASSERT_EQ(tsv_context_new(flags, &context), TSV_OK);
        tessavo::session::setPortSource(context, fakeSource(system, events));
    }
    unsigned watch(Seen& seen, bool enumerate, unsigned* id = nullptr)
    {
        seen.context = context;
        unsigned own = 0;
        if (id == nullptr)
            id = &own;
        EXPECT_EQ(tsv_watch_ports(context, onPort, &seen, enumerate ? 1 : 0, id), TSV_OK);
        EXPECT_NE(*id, 0u);
        return *id;
    }
    // Until every report made so far has reached `seen`: a new port arrives
    // behind them (calls run in the order they were queued).
    void sync(Seen& seen)
    {
        const std::string url = "sim:id=barrier:" + std::to_string(++barriers);
        system->add(url);
        system->wake();
        ASSERT_TRUE(seen.waitFor("+" + url)) << "no report of " << url;
    }

    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    tsv_context* context = nullptr;
    int barriers = 0;
};

TEST_F(Watches, EnumerateGivesThePortsThereFirstAndRemovalsFollowArrivals)
{
    struct Case {
        bool enumerate;
        Events first;       // after the start and a port plugged in
        Events afterUnplug; // after two ports are unplugged
        Events afterReturn; // after one of them returns
    };
    const Case cases[] = {
        {true, {"+tty:/dev/ttyUSB0", "+d2xx:serial=A", "+d2xx:serial=B"},
         {"-tty:/dev/ttyUSB0", "-d2xx:serial=B"},
         {"+tty:/dev/ttyUSB0"}},
        // The ports there at the start are neither reported nor their
        // removal; one that returns arrives.
        {false, {"+d2xx:serial=B"}, {"-d2xx:serial=B"}, {"+tty:/dev/ttyUSB0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enumerate ? "enumerate" : "no enumerate");
        system = std::make_shared<FakeSystem>();
        ASSERT_EQ(tsv_context_free(context), TSV_OK);
        makeContext(0);
        system->add("tty:/dev/ttyUSB0", "FT232R USB UART");
        system->add("d2xx:serial=A", "KAVLO USB");
        Seen seen;
        watch(seen, c.enumerate);
        system->add("d2xx:serial=B");
        sync(seen);
        EXPECT_EQ(seen.real(), c.first);
        system->drop("tty:/dev/ttyUSB0");
        system->drop("d2xx:serial=B");
        sync(seen);
        Events expected = c.first;
        expected.insert(expected.end(), c.afterUnplug.begin(), c.afterUnplug.end());
        EXPECT_EQ(seen.real(), expected);
        system->add("tty:/dev/ttyUSB0", "FT232R USB UART");
        sync(seen);
        expected.insert(expected.end(), c.afterReturn.begin(), c.afterReturn.end());
        EXPECT_EQ(seen.real(), expected);
        std::lock_guard<std::mutex> guard(seen.lock);
        // The details as the list gives them, to each arrival and removal.
        for (const tsv_port_info& port : seen.ports) {
            EXPECT_EQ(port.size, sizeof(tsv_port_info));
            if (std::strcmp(port.url, "tty:/dev/ttyUSB0") == 0) {
                EXPECT_STREQ(port.description, "FT232R USB UART");
                EXPECT_STREQ(port.tty_path, "/dev/ttyUSB0");
            }
        }
        EXPECT_FALSE(seen.otherThread);
        EXPECT_NE(seen.thread, std::this_thread::get_id());
        EXPECT_FALSE(seen.wrongContext);
    }
}

TEST_F(Watches, EachArrivalOnceWhateverTheListingsAndHoldsDo)
{
    system->add("d2xx:serial=A", "KAVLO USB");
    system->add("sim:id=listed");
    Seen seen;
    watch(seen, true);
    // Listings that change nothing, one that changes a port's details.
    system->wake();
    system->wake();
    sync(seen);
    system->drop("d2xx:serial=A");
    system->add("d2xx:serial=A", "other words");
    sync(seen);
    // A listed port a session holds, and a port that only a session names:
    // opening and closing them is no arrival and no removal.
    tsv_session* listed = nullptr;
    tsv_session* own = nullptr;
    ASSERT_EQ(tsv_open(context, "sim:id=listed,gen=old", 0, nullptr, nullptr, &listed), TSV_OK);
    ASSERT_EQ(tsv_open(context, "sim:id=own,gen=new", 0, nullptr, nullptr, &own), TSV_OK);
    system->drop("sim:id=listed");  // as a D2XX library may stop listing a device it has open
    sync(seen);
    tsv_port_info** ports = nullptr;
    size_t count = 0;
    ASSERT_EQ(tsv_list_ports(context, &ports, &count), TSV_OK);
    int held = 0;
    for (size_t i = 0; i < count; ++i)
        held += ports[i]->held;
    tsv_free_port_list(ports);
    EXPECT_EQ(held, 2);  // the list shows both as held
    EXPECT_EQ(tsv_close(own), TSV_OK);
    sync(seen);
    // A listing that fails part way removes nothing; what it finds arrives.
    {
        std::lock_guard<std::mutex> guard(system->lock);
        system->failing = true;
    }
    system->add("d2xx:serial=C");
    system->wake();
    system->wake();
    {
        std::lock_guard<std::mutex> guard(system->lock);
        system->failing = false;
    }
    sync(seen);
    EXPECT_EQ(seen.real(), (Events{"+d2xx:serial=A", "+sim:id=listed", "+d2xx:serial=C"}));
    // Closed, the port no driver lists any more is removed.
    EXPECT_EQ(tsv_close(listed), TSV_OK);
    sync(seen);
    EXPECT_EQ(seen.real(), (Events{"+d2xx:serial=A", "+sim:id=listed", "+d2xx:serial=C", "-sim:id=listed"}));
    // Its removal carries its latest details: held.
    std::lock_guard<std::mutex> guard(seen.lock);
    const auto last = std::find(seen.events.rbegin(), seen.events.rend(), "-sim:id=listed");
    ASSERT_NE(last, seen.events.rend());
    EXPECT_EQ(seen.ports[static_cast<size_t>(seen.events.rend() - last - 1)].held, 1);
}

TEST_F(Watches, AnUnplugAndReplugThatAnEventNamesIsARemovalThenAnArrival)
{
    system->add("tty:/dev/ttyUSB0");
    system->add("tty:/dev/ttyUSB1");
    Seen seen;
    watch(seen, true);
    // Back before the listing: the list alone would not show it.
    system->wake("/dev/ttyUSB0");
    sync(seen);
    EXPECT_EQ(seen.real(), (Events{"+tty:/dev/ttyUSB0", "+tty:/dev/ttyUSB1", "-tty:/dev/ttyUSB0", "+tty:/dev/ttyUSB0"}));
    // A removal named for a port never reported, and one that is really gone.
    system->drop("tty:/dev/ttyUSB1");
    system->wake("/dev/ttyUSB7");
    system->wake("/dev/ttyUSB1");
    sync(seen);
    EXPECT_EQ(seen.real(), (Events{"+tty:/dev/ttyUSB0", "+tty:/dev/ttyUSB1", "-tty:/dev/ttyUSB0", "+tty:/dev/ttyUSB0",
                                   "-tty:/dev/ttyUSB1"}));
}

TEST_F(Watches, AHeldTtyThatAnEventRemovesIsRemovedAndReturnsWhenListed)
{
    // A serial port a session can hold: a pseudo-terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    system->add("tty:" + path);
    Seen seen;
    watch(seen, true);
    tsv_session* held = nullptr;
    ASSERT_EQ(tsv_open(context, ("tty:" + path).c_str(), 0, nullptr, nullptr, &held), TSV_OK);
    // Gone from the listing, its session still holds it: it stays...
    system->drop("tty:" + path);
    sync(seen);
    EXPECT_EQ(seen.real(), Events{"+tty:" + path});
    // ...until an event names its removal; it returns when listed again.
    system->wake(path);
    sync(seen);
    EXPECT_EQ(seen.real(), (Events{"+tty:" + path, "-tty:" + path}));
    system->add("tty:" + path);
    sync(seen);
    EXPECT_EQ(seen.real(), (Events{"+tty:" + path, "-tty:" + path, "+tty:" + path}));
    EXPECT_EQ(tsv_close(held), TSV_OK);
    ::close(master);
}

TEST_F(Watches, UnwatchWaitsForARunningCallbackAndNoneFollows)
{
    system->add("d2xx:serial=A");
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> unwatched{false};
    std::atomic<bool> returnedEarly{false};
    Seen held;
    held.also = [&](int, const tsv_port_info*) {
        if (inside.exchange(true))
            return;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // gives an unwatch that would not wait the time to return
        returnedEarly = unwatched.load();
    };
    const unsigned id = watch(held, true);
    Seen barrier;
    watch(barrier, true);
    for (int i = 0; i < 60000 && !inside.load(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inside.load());
    // Reports queued behind the running call.
    system->add("d2xx:serial=B");
    system->waitForRound();
    std::thread unwatcher([&] {
        EXPECT_EQ(tsv_unwatch_ports(context, id), TSV_OK);
        unwatched = true;
        held.ended = true;
    });
    std::this_thread::sleep_for(10ms);
    release = true;
    unwatcher.join();
    EXPECT_FALSE(returnedEarly.load());
    sync(barrier);
    EXPECT_EQ(held.late.load(), 0);
    EXPECT_EQ(held.real(), Events{"+d2xx:serial=A"});
    EXPECT_EQ(tsv_unwatch_ports(context, id), TSV_ERR_NOT_FOUND);
    EXPECT_EQ(tsv_unwatch_ports(context, 0), TSV_ERR_NOT_FOUND);
}

TEST_F(Watches, UnwatchFromACallback)
{
    for (const unsigned flags : {0u, static_cast<unsigned>(TSV_CONTEXT_HOST_DISPATCH)}) {
        SCOPED_TRACE(flags == 0 ? "callback thread" : "host dispatch");
        system = std::make_shared<FakeSystem>();
        ASSERT_EQ(tsv_context_free(context), TSV_OK);
        makeContext(flags);
        system->add("d2xx:serial=A");
        system->add("d2xx:serial=B");
        system->add("d2xx:serial=C");
        // The first ends itself at its first call; the second ends the
        // third at the call that comes just before the third's first; the
        // fourth sees all.
        Seen first, second, third, fourth;
        unsigned ids[3] = {};
        std::atomic<int> statuses[2] = {1, 1};
        first.also = [&](int, const tsv_port_info*) {
            statuses[0] = tsv_unwatch_ports(context, ids[0]);
            first.ended = true;
        };
        second.also = [&](int, const tsv_port_info* port) {
            if (std::strcmp(port->url, "d2xx:serial=D") == 0 && !third.ended.exchange(true))
                statuses[1] = tsv_unwatch_ports(context, ids[2]);
        };
        // The first reads its number where tsv_watch_ports writes it: set
        // before its first call.
        watch(first, true, &ids[0]);
        ids[1] = watch(second, true);
        ids[2] = watch(third, false);
        watch(fourth, true);
        system->add("d2xx:serial=D");
        system->wake();
        if (flags != 0) {
            for (int i = 0; i < 600 && fourth.real().size() < 4; ++i)
                tsv_dispatch(context, 100);
        } else {
            ASSERT_TRUE(fourth.waitFor("+d2xx:serial=D"));
        }
        EXPECT_EQ(statuses[0].load(), TSV_OK);
        EXPECT_EQ(statuses[1].load(), TSV_OK);
        EXPECT_EQ(first.real(), Events{"+d2xx:serial=A"});
        EXPECT_EQ(first.late.load(), 0);
        EXPECT_EQ(third.late.load(), 0);
        EXPECT_TRUE(third.real().empty());
        EXPECT_EQ(fourth.real(), (Events{"+d2xx:serial=A", "+d2xx:serial=B", "+d2xx:serial=C", "+d2xx:serial=D"}));
        EXPECT_EQ(tsv_unwatch_ports(context, ids[1]), TSV_OK);
    }
}

TEST_F(Watches, HostDispatchRunsThemInDispatchOnTheHostThread)
{
    ASSERT_EQ(tsv_context_free(context), TSV_OK);
    makeContext(TSV_CONTEXT_HOST_DISPATCH);
    system->add("d2xx:serial=A");
    Seen seen;
    watch(seen, true);
    system->add("d2xx:serial=B");
    system->wake();
    std::this_thread::sleep_for(20ms);  // a callback thread, were there one, would have run them by now
    EXPECT_TRUE(seen.real().empty());
    for (int i = 0; i < 600 && seen.real().size() < 2; ++i)
        tsv_dispatch(context, 100);
    EXPECT_EQ(seen.real(), (Events{"+d2xx:serial=A", "+d2xx:serial=B"}));
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_FALSE(seen.otherThread);
}

TEST_F(Watches, AFreedContextEndsItsWatches)
{
    for (int cycle = 0; cycle < 20; ++cycle) {
        system = std::make_shared<FakeSystem>();
        ASSERT_EQ(tsv_context_free(context), TSV_OK);
        makeContext(cycle % 2 == 0 ? 0 : TSV_CONTEXT_HOST_DISPATCH);
        for (int i = 0; i < 5; ++i)
            system->add("d2xx:serial=P" + std::to_string(i));
        Seen seen[3];
        for (Seen& s : seen)
            watch(s, true);
        system->add("d2xx:serial=late");
        system->wake();
        ASSERT_EQ(tsv_context_free(context), TSV_OK);
        context = nullptr;
        for (Seen& s : seen)
            s.ended = true;
        for (Seen& s : seen)
            EXPECT_EQ(s.late.load(), 0);
        makeContext(0);
    }
    // Watching a context that is gone is refused; so are bad arguments.
    unsigned id = 7;
    EXPECT_EQ(tsv_watch_ports(nullptr, onPort, nullptr, 0, &id), TSV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(tsv_watch_ports(context, nullptr, nullptr, 0, &id), TSV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tsv_watch_ports(context, onPort, nullptr, 0, nullptr), TSV_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tsv_unwatch_ports(nullptr, 1), TSV_ERR_INVALID_ARGUMENT);
}

TEST_F(Watches, EachContextWatchesItsOwnPorts)
{
    auto otherSystem = std::make_shared<FakeSystem>();
    tsv_context* other = nullptr;
    ASSERT_EQ(tsv_context_new(0, &other), TSV_OK);
    tessavo::session::setPortSource(other, fakeSource(otherSystem));
    system->add("d2xx:serial=A");
    otherSystem->add("d2xx:serial=X");
    Seen here, there;
    watch(here, true);
    there.context = other;
    unsigned id = 0;
    ASSERT_EQ(tsv_watch_ports(other, onPort, &there, 1, &id), TSV_OK);
    ASSERT_TRUE(there.waitFor("+d2xx:serial=X"));
    // Ending one context's watch and the context itself leaves the other's.
    otherSystem->drop("d2xx:serial=X");
    otherSystem->wake();
    ASSERT_TRUE(there.waitFor("-d2xx:serial=X"));
    EXPECT_EQ(tsv_context_free(other), TSV_OK);
    there.ended = true;
    sync(here);
    EXPECT_EQ(here.real(), Events{"+d2xx:serial=A"});
    EXPECT_EQ(there.real(), (Events{"+d2xx:serial=X", "-d2xx:serial=X"}));
    EXPECT_NE(here.thread, there.thread);
    EXPECT_FALSE(here.wrongContext);
    EXPECT_FALSE(there.wrongContext);
}

TEST_F(Watches, WithoutEventsThePortsArePolled)
{
    tessavo::setTimeScale(tessavo::testScale(0.01));  // the period: 10 ms
    ASSERT_EQ(tsv_context_free(context), TSV_OK);
    makeContext(0, false);
    Seen seen;
    watch(seen, true);
    system->add("d2xx:serial=A");
    EXPECT_TRUE(seen.waitFor("+d2xx:serial=A"));
    system->drop("d2xx:serial=A");
    EXPECT_TRUE(seen.waitFor("-d2xx:serial=A"));
    tessavo::setTimeScale(0);
}

#ifdef TESSAVO_SIM_D2XX
// The drivers' own listing, over the emulator's D2XX library and its one
// device: a TESSAVO_DRIVER that names a library that is not there takes it
// away, as an unplug would, and naming the emulator's again brings it back,
// found by polling.
TEST(WatchesOverD2xx, TheEmulatorsDeviceArrivesLeavesAndReturns)
{
    const std::string present = "d2xx:" TESSAVO_SIM_D2XX;
    const std::string absent = "d2xx:" TESSAVO_SIM_D2XX ".absent";
    ::setenv("TESSAVO_DRIVER", present.c_str(), 1);
    ::setenv("TESSAVO_SIM", "gen=old", 1);
    tessavo::setTimeScale(tessavo::testScale(0.02));
    // The environment changes only between two listings.
    auto environment = std::make_shared<std::mutex>();
    tessavo::session::PortSource source = tessavo::session::defaultPortSource();
    source.list = [environment](std::vector<tsv_port_info>& out) {
        std::lock_guard<std::mutex> guard(*environment);
        return tessavo::session::listDriverPorts(out);
    };
    const auto use = [&environment](const std::string& driver) {
        std::lock_guard<std::mutex> guard(*environment);
        ::setenv("TESSAVO_DRIVER", driver.c_str(), 1);
    };
    tsv_context* context = nullptr;
    ASSERT_EQ(tsv_context_new(0, &context), TSV_OK);
    tessavo::session::setPortSource(context, source);
    Seen seen;
    seen.context = context;
    unsigned id = 0;
    ASSERT_EQ(tsv_watch_ports(context, onPort, &seen, 1, &id), TSV_OK);
    const std::string url = "d2xx:serial=SIM00001";
    EXPECT_TRUE(seen.waitFor("+" + url));
    use(absent);
    EXPECT_TRUE(seen.waitFor("-" + url));
    use(present);
    {
        std::unique_lock<std::mutex> guard(seen.lock);
        EXPECT_TRUE(seen.changed.wait_for(guard, kLimit, [&seen] { return seen.events.size() >= 3; }));
    }
    EXPECT_EQ(tsv_unwatch_ports(context, id), TSV_OK);
    EXPECT_EQ(tsv_context_free(context), TSV_OK);
    EXPECT_EQ(seen.real(), (Events{"+" + url, "-" + url, "+" + url}));
    ASSERT_FALSE(seen.ports.empty());
    EXPECT_STREQ(seen.ports.front().serial, "SIM00001");
    EXPECT_STREQ(seen.ports.front().description, "KAVLO USB (emulated)");
    EXPECT_EQ(seen.ports.front().held, 0);
    ::unsetenv("TESSAVO_SIM");
    ::unsetenv("TESSAVO_DRIVER");
    tessavo::setTimeScale(0);
}
#endif

}  // namespace
