// Adapters plugged in and pulled out at run time: by the host (Line::unplug,
// Line::plug), by the options (replug, arrive, leave), by the unplug fault;
// several devices behind one driver; the pseudo-terminal that follows its
// device, in-process and as `tessavo sim --pty` driven by signals.
#include "pty_server.h"
#include "sim_support.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef TESSAVO_TOOL
#error "the build names the tool"
#endif

namespace tessavo::simtest {
namespace {

using By = OpenTarget::By;
using Steady = std::chrono::steady_clock;

// Polls in real time until `condition` holds, a minute at most.
bool eventually(const std::function<bool()>& condition)
{
    const auto until = Steady::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Steady::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class SimPresence : public ::testing::Test {
protected:
    void SetUp() override { setTimeScale(testScale(0.01)); }
    void TearDown() override { setTimeScale(0); }

    // The listing as a host sees it: serial and location of each device.
    static std::vector<std::pair<std::string, uint32_t>> listing(sim::SimDriver& d)
    {
        std::vector<std::pair<std::string, uint32_t>> all;
        uint32_t count = 0;
        EXPECT_EQ(d.listDeviceCount(&count), FT_OK);
        for (uint32_t i = 0; i < count; ++i) {
            char serial[16] = {};
            uint32_t location = 0;
            EXPECT_EQ(d.listSerial(static_cast<int>(i), serial, sizeof serial), FT_OK);
            EXPECT_EQ(d.listLocation(static_cast<int>(i), &location), FT_OK);
            all.emplace_back(serial, location);
        }
        char none[16] = "x";
        EXPECT_EQ(d.listSerial(static_cast<int>(count), none, sizeof none), FT_DEVICE_NOT_FOUND);
        EXPECT_STREQ(none, "");
        return all;
    }

    using Listing = std::vector<std::pair<std::string, uint32_t>>;

    // Sends `content` on `handle` and returns the answer's content (empty
    // when none came within a few seconds).
    static Bytes ask(sim::SimDriver& d, FT_HANDLE handle, const Bytes& content)
    {
        const Bytes frame = sim::makeFrame(content, false);
        uint32_t written = 0;
        if (d.write(handle, frame.data(), static_cast<uint32_t>(frame.size()), &written) != FT_OK)
            return {};
        Bytes got;
        const auto until = Steady::now() + std::chrono::seconds(5);
        while (Steady::now() < until) {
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
                    return answer;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return {};
    }

    static FT_HANDLE openBySerial(sim::SimDriver& d, const std::string& serial, FT_STATUS expect = FT_OK)
    {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(d.openBy({By::Serial, 0, serial, 0}, &h), expect) << serial;
        if (h != nullptr)
            d.setBaudRate(h, sim::kOldBaud);
        return h;
    }
};

TEST_F(SimPresence, AHostUnplugLosesTheLinkAndAPlugBringsTheDeviceBackOnTheNextPort)
{
    std::atomic<int> told{0};
    Wire w("gen=new");
    sim::Line& line = w.driver->line();
    ASSERT_EQ(w.ask({0x81}).at(0), 0x81) << "left in the new mode";
    ASSERT_EQ(w.driver->setNotifier(w.handle, FT_EVENT_RXCHAR, [&told] { ++told; }), FT_OK);

    EXPECT_TRUE(line.unplug());
    EXPECT_GE(told.load(), 1) << "the host is told at once";
    uint32_t n = 0;
    unsigned char byte = 0;
    uint32_t done = 0;
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_IO_ERROR);
    EXPECT_EQ(w.driver->read(w.handle, &byte, 1, &done), FT_IO_ERROR);
    EXPECT_EQ(w.driver->write(w.handle, &byte, 1, &done), FT_IO_ERROR);
    EXPECT_EQ(w.driver->setBaudRate(w.handle, sim::kOldBaud), FT_IO_ERROR);
    EXPECT_FALSE(line.unplug()) << "absent already";
    EXPECT_FALSE(line.present());
    EXPECT_EQ(listing(*w.driver), Listing{});
    FT_HANDLE other = nullptr;
    EXPECT_EQ(w.driver->open(0, &other), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(w.driver->openBy({By::Serial, 0, sim::kDeviceSerial, 0}, &other), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(w.driver->openBy({By::Location, 0, "", sim::kDeviceLocation}, &other), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(other, nullptr);

    EXPECT_TRUE(line.plug());
    EXPECT_FALSE(line.plug()) << "present already";
    EXPECT_EQ(listing(*w.driver), (Listing{{sim::kDeviceSerial, sim::kDeviceLocation + 1}}));
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_IO_ERROR) << "the old handle stays lost";
    EXPECT_EQ(w.driver->openBy({By::Location, 0, "", sim::kDeviceLocation}, &other), FT_DEVICE_NOT_FOUND)
        << "nothing at the old port";
    EXPECT_EQ(w.driver->close(w.handle), FT_OK);
    w.handle = openBySerial(*w.driver, sim::kDeviceSerial);
    ASSERT_NE(w.handle, nullptr);
    EXPECT_EQ(w.ask({0x24}).size(), 2u) << "the instrument is back in the old mode";
}

struct FaultCase {
    const char* replug;  // the option's value; empty: none
    bool absent;         // the device leaves the listing at the fault
    bool waitForIt;      // it comes back by itself (else the host plugs it in)
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << "replug=" << c.replug;
}

class SimUnplugFault : public SimPresence, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimUnplugFault, TheDeviceLeavesForReplugThenComesBackWithItsSerial)
{
    const FaultCase& c = GetParam();
    std::string options = "gen=new,usb-serial=KV-7,location=0x2201,fault=unplug@0x81";
    if (*c.replug != '\0')
        options += std::string(",replug=") + c.replug;
    Wire w(options);
    sim::Line& line = w.driver->line();
    const auto sent = Steady::now();
    w.send({0x81});
    uint32_t n = 0;
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_IO_ERROR);
    if (!c.absent) {
        // Listed where it was; the next open finds it back.
        EXPECT_EQ(listing(*w.driver), (Listing{{"KV-7", 0x2201}}));
        w.handle = openBySerial(*w.driver, "KV-7");
        EXPECT_EQ(w.ask({0x24}).size(), 2u);
        return;
    }
    if (!c.waitForIt) {
        EXPECT_EQ(listing(*w.driver), Listing{});
        openBySerial(*w.driver, "KV-7", FT_DEVICE_NOT_FOUND);
        EXPECT_TRUE(line.plug());
    } else {
        ASSERT_TRUE(eventually([&] { return line.present(); }));
        EXPECT_GE(Steady::now() - sent, scaledMs(std::stol(c.replug))) << "not back before its time";
    }
    EXPECT_EQ(listing(*w.driver), (Listing{{"KV-7", 0x2202}}));
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_IO_ERROR) << "the old handle stays lost";
    w.driver->close(w.handle);
    w.handle = openBySerial(*w.driver, "KV-7");
    EXPECT_EQ(w.ask({0x24}).size(), 2u) << "back in the old mode";
}

INSTANTIATE_TEST_SUITE_P(Replug, SimUnplugFault,
                         ::testing::Values(FaultCase{"", false, false}, FaultCase{"100000000", true, false},
                                           FaultCase{"3000", true, true}, FaultCase{"0", true, true}),
                         [](const auto& info) {
                             return *info.param.replug == '\0' ? std::string("none")
                                                               : std::string("ms_") + info.param.replug;
                         });

TEST_F(SimPresence, ADeviceArrivesLateAtItsOwnPort)
{
    {
        auto d = sim::SimDriver::create("arrive=100000000,location=0x3301", nullptr);
        ASSERT_TRUE(d);
        FT_HANDLE h = nullptr;
        EXPECT_EQ(d->open(0, &h), FT_DEVICE_NOT_FOUND);
        EXPECT_EQ(listing(*d), Listing{});
        EXPECT_TRUE(d->line().plug());
        EXPECT_EQ(listing(*d), (Listing{{sim::kDeviceSerial, 0x3301}})) << "its first port";
    }
    auto d = sim::SimDriver::create("arrive=3000", nullptr);
    const auto made = Steady::now();
    ASSERT_TRUE(d);
    ASSERT_TRUE(eventually([&] { return d->line().present(); }));
    EXPECT_GE(Steady::now() - made, scaledMs(3000));
    EXPECT_EQ(listing(*d), (Listing{{sim::kDeviceSerial, sim::kDeviceLocation}}));
}

TEST_F(SimPresence, ADeviceLeavesAtItsTimeAndItsHostIsTold)
{
    std::mutex m;
    std::condition_variable cv;
    bool told = false;
    // Half a second of real time to open it before it goes.
    Wire w("leave=50000,replug=100000000");
    ASSERT_NE(w.handle, nullptr);
    ASSERT_EQ(w.driver->setNotifier(w.handle, FT_EVENT_RXCHAR,
                                    [&] {
                                        std::lock_guard<std::mutex> lock(m);
                                        told = true;
                                        cv.notify_all();
                                    }),
              FT_OK);
    {
        // The line's own thread tells it, with nobody asking.
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return told; }));
    }
    uint32_t n = 0;
    EXPECT_EQ(w.driver->getQueueStatus(w.handle, &n), FT_IO_ERROR);
    EXPECT_EQ(listing(*w.driver), Listing{});
    EXPECT_EQ(w.driver->line().unplugCount(), 1u);
}

// ---- several devices ---------------------------------------------------------

TEST_F(SimPresence, SeveralDevicesAreListedInTheOrderTheyCame)
{
    std::string why;
    auto d = sim::SimDriver::create("gen=old;gen=new,name=SECOND;usb-serial=THIRD,location=0x4401,arrive=100000000",
                                    &why);
    ASSERT_TRUE(d) << why;
    ASSERT_EQ(d->deviceCount(), 3u);
    EXPECT_EQ(listing(*d), (Listing{{"SIM00001", 0x1101}, {"SIM00002", 0x1201}}));
    EXPECT_EQ(d->lineBySerial("SIM00002"), &d->line(1));
    EXPECT_EQ(d->lineBySerial("THIRD"), &d->line(2)) << "absent, yet known";
    EXPECT_EQ(d->lineBySerial("SIM00003"), nullptr);

    const FT_HANDLE first = openBySerial(*d, "SIM00001");
    const FT_HANDLE second = openBySerial(*d, "SIM00002");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    FT_HANDLE again = nullptr;
    EXPECT_EQ(d->open(1, &again), FT_DEVICE_NOT_OPENED) << "each device opens once";
    const Bytes ident = ask(*d, second, {0x01});
    EXPECT_NE(std::string(ident.begin(), ident.end()).find("SECOND"), std::string::npos);

    EXPECT_TRUE(d->line(2).plug());
    EXPECT_TRUE(d->line(0).unplug());
    EXPECT_EQ(listing(*d), (Listing{{"SIM00002", 0x1201}, {"THIRD", 0x4401}}));
    uint32_t n = 0;
    EXPECT_EQ(d->getQueueStatus(first, &n), FT_IO_ERROR);
    EXPECT_FALSE(ask(*d, second, {0x01}).empty()) << "the other device is not affected";
    EXPECT_TRUE(d->line(0).plug());
    EXPECT_EQ(listing(*d), (Listing{{"SIM00002", 0x1201}, {"THIRD", 0x4401}, {"SIM00001", 0x1102}}))
        << "back last, on the next port";
    EXPECT_TRUE(d->anyOpen());
    EXPECT_EQ(d->close(first), FT_OK);
    EXPECT_EQ(d->close(second), FT_OK);
    EXPECT_FALSE(d->anyOpen());
}

TEST(SimDevices, OptionTextsOfSeveralDevicesAreCheckedEach)
{
    struct Case {
        const char* text;
        size_t devices;  // 0: refused
        const char* whyContains;
    };
    const Case cases[] = {
        {"", 1, ""},
        {";;", 1, ""},
        {"gen=old;", 1, ""},
        {"gen=old;gen=mid", 0, "device 2: sim option gen=mid"},
        {"usb-serial=A;usb-serial=A", 0, "one usb-serial: A"},
        {"usb-serial=SIM00002;gen=old", 0, "one usb-serial: SIM00002"},
        {"usb-serial=SIM00002;usb-serial=SIM00001", 2, ""},
    };
    for (const Case& c : cases) {
        std::string why;
        auto d = sim::SimDriver::create(c.text, &why);
        if (c.devices == 0) {
            EXPECT_FALSE(d) << c.text;
            EXPECT_NE(why.find(c.whyContains), std::string::npos) << c.text << ": " << why;
        } else {
            ASSERT_TRUE(d) << c.text << ": " << why;
            EXPECT_EQ(d->deviceCount(), c.devices) << c.text;
        }
    }
}

// ---- the pseudo-terminal follows its device ----------------------------------

// The other end of a terminal.
class Far {
public:
    explicit Far(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        if (fd_ < 0)
            return;
        termios t{};
        if (::tcgetattr(fd_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Far()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Far(const Far&) = delete;
    Far& operator=(const Far&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Sends an old-framing frame; the answer's content, or empty.
    Bytes ask(const Bytes& content)
    {
        const Bytes frame = sim::makeFrame(content, false);
        if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            return {};
        Bytes got;
        const auto until = Steady::now() + std::chrono::seconds(10);
        while (Steady::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                unsigned char buffer[512];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n > 0)
                    got.insert(got.end(), buffer, buffer + n);
                else if (n == 0 || errno != EAGAIN)
                    return {};
                const Bytes answer = Wire::contentOf(got, false);
                if (!answer.empty())
                    return answer;
            }
        }
        return {};
    }

    // Sends a frame nobody answers (the fault hits it).
    void send(const Bytes& content)
    {
        const Bytes frame = sim::makeFrame(content, false);
        EXPECT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // The other side hung up (within a minute).
    bool hungUp()
    {
        const auto until = Steady::now() + std::chrono::seconds(60);
        while (Steady::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && (p.revents & POLLHUP) != 0)
                return true;
            if ((p.revents & POLLIN) != 0) {
                unsigned char buffer[512];
                [[maybe_unused]] const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            }
        }
        return false;
    }

private:
    int fd_;
};

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

TEST_F(SimPresence, ATerminalGoesWithItsDeviceAndANewOneComesWithIt)
{
    // The second identification pulls the device out; with replug=0 it is
    // back at once, on a new terminal.
    sim::Options options;
    std::string why;
    ASSERT_TRUE(sim::parseOptions("gen=old,replug=0,fault=unplug@0x01#2", options, &why)) << why;
    auto line = sim::Line::create(options, &why);
    ASSERT_TRUE(line) << why;
    PtyServer server;
    const std::string first = server.start(*line, &why);
    ASSERT_FALSE(first.empty()) << why;
    Far a(first);
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE(a.ask({0x01}).empty());
    a.send({0x01});
    EXPECT_TRUE(a.hungUp());
    ASSERT_TRUE(eventually([&] { return server.path() != first; }));
    const std::string second = server.path();
    EXPECT_FALSE(exists(first)) << "the old path is gone";
    Far b(second);
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b.ask({0x01}).empty()) << "the instrument answers on the new terminal";
    EXPECT_EQ(line->location(), sim::kDeviceLocation + 1);

    // The host's own unplug, and again the replug at once.
    ASSERT_TRUE(line->unplug());
    EXPECT_TRUE(b.hungUp());
    ASSERT_TRUE(eventually([&] { return server.path() != second; }));
    Far c(server.path());
    EXPECT_FALSE(c.ask({0x01}).empty());
    EXPECT_EQ(line->location(), sim::kDeviceLocation + 2);
    EXPECT_TRUE(server.stop(&why)) << why;
}

// `tessavo sim --pty`: SIGUSR1 pulls the device out, SIGUSR2 plugs it in on
// a new terminal whose path is the next line of standard output.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        std::vector<std::string> copies = args;
        std::vector<char*> argv;
        std::string tool = TESSAVO_TOOL;
        argv.push_back(tool.data());
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string scale = std::to_string(testScale(0.02));
        pid_ = fork();
        if (pid_ == 0) {
            setenv("TESSAVO_TIME_SCALE", scale.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(out[1], 1);
            dup2(null, 2);
            ::close(out[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~ToolProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool started() const { return pid_ > 0 && out_ >= 0; }
    void signal(int number) const { kill(pid_, number); }

    // The next line of its standard output (within a minute); empty at its end.
    std::string nextLine()
    {
        const auto until = Steady::now() + std::chrono::seconds(60);
        while (Steady::now() < until) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[256];
                const ssize_t n = ::read(out_, buffer, sizeof buffer);
                if (n <= 0)
                    return {};
                pending_.append(buffer, static_cast<size_t>(n));
            }
        }
        return {};
    }

    // Its exit status (within a minute), or -1.
    int wait()
    {
        const auto until = Steady::now() + std::chrono::seconds(60);
        while (Steady::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

TEST(SimToolSignals, UnplugAndPlugBackOnANewTerminal)
{
    if (std::string(TESSAVO_TOOL).empty())
        GTEST_SKIP() << "the tool is not built";
    ToolProcess tool({"sim", "--pty", "gen=old"});
    ASSERT_TRUE(tool.started());
    const std::string first = tool.nextLine();
    ASSERT_FALSE(first.empty());
    {
        Far a(first);
        ASSERT_TRUE(a.ok());
        EXPECT_FALSE(a.ask({0x01}).empty());
        tool.signal(SIGUSR1);
        EXPECT_TRUE(a.hungUp());
        EXPECT_FALSE(exists(first));
        tool.signal(SIGUSR2);
        const std::string second = tool.nextLine();
        ASSERT_FALSE(second.empty());
        EXPECT_NE(second, first);
        Far b(second);
        ASSERT_TRUE(b.ok());
        EXPECT_FALSE(b.ask({0x01}).empty()) << "the instrument answers on the new terminal";
    }
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(), 0);
}

}  // namespace
}  // namespace tessavo::simtest
