// The serial-port driver against a pseudo-terminal pair as a real line: the
// test holds the master side, the driver opens the slave.
#include "link_fixture.h"
#include "usb/tty_driver.h"

#include "core/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using linktest::Bytes;
using linktest::waitFor;

// The two ends of a pseudo-terminal: the test talks through the master descriptor, which this
// class owns, and the driver gets the slave's path. A failed step in the constructor leaves the
// path empty, so a test can check that before it uses the pair.
class Pty {
public:
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling one. The slave
        // can be opened only after both grantpt and unlockpt, so the path is taken last.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            path_ = ptsname(master_);
    }
    ~Pty() { closeMaster(); }
    // A copy would close the same descriptor a second time.
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // Closing the master is what the slave sees as a hang-up. The reset to -1 lets a test call
    // this early and the destructor call it again without closing a descriptor number that may be
    // in use elsewhere by then.
    void closeMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    void write(const Bytes& bytes) const
    {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads `count` bytes that the driver wrote, waiting at most two seconds.
    Bytes read(size_t count) const
    {
        Bytes bytes;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (bytes.size() < count && std::chrono::steady_clock::now() < until) {
            // Polls in slices of 20 ms so that the deadline is looked at between them. At the
            // deadline the caller gets what came so far, which may be fewer than `count` bytes or
            // none.
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            unsigned char buffer[512];
            // Never asks for more than is still missing, so bytes beyond `count` stay in the line
            // for the next call.
            const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

private:
    int master_ = -1;
    std::string path_;
};

// Opens the slave through the driver and registers one event for arriving bytes. A test that
// closes the handle itself must set it to null, or TearDown closes it a second time.
class TtyDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scale is global to the process and other tests set other values, so it is set here
        // before the driver exists.
        tessavo::setTimeScale(0.05);
        ASSERT_FALSE(pty.path().empty());
        // Starts with a text so that the check below proves that success clears the reason, not
        // merely that nobody wrote one.
        std::string why = "unset";
        driver = tessavo::makeTtyDriver(pty.path(), &why);
        ASSERT_TRUE(driver) << why;
        EXPECT_TRUE(why.empty());
        ASSERT_EQ(driver->open(0, &handle), FT_OK);
        ASSERT_EQ(driver->setEventNotification(handle, FT_EVENT_RXCHAR, &event), FT_OK);
    }

    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, so there may be no driver or no
        // open handle.
        if (driver && handle != nullptr)
            driver->close(handle);
    }

    uint32_t queued()
    {
        uint32_t count = 0;
        EXPECT_EQ(driver->getQueueStatus(handle, &count), FT_OK);
        return count;
    }

    Bytes readAll(uint32_t count)
    {
        Bytes bytes(count);
        uint32_t got = 0;
        EXPECT_EQ(driver->read(handle, bytes.data(), count, &got), FT_OK);
        // A read that timed out gives fewer bytes than asked for; the vector is cut to those that
        // came, so comparisons do not see the zero filling.
        bytes.resize(got);
        return bytes;
    }

    // Members are destroyed in reverse order: the driver goes before the event whose address it
    // was given, and before the pair whose slave it opened.
    Pty pty;
    tessavo::Event event;
    std::unique_ptr<tessavo::Driver> driver;
    FT_HANDLE handle = nullptr;
};

TEST_F(TtyDriverTest, ListsThePortByItsPath)
{
    uint32_t count = 0;
    EXPECT_EQ(driver->listDeviceCount(&count), FT_OK);
    EXPECT_EQ(count, 1u);
    char description[kDescriptionSize] = {};
    EXPECT_EQ(driver->listDescription(0, description, sizeof description), FT_OK);
    EXPECT_EQ(std::string(description), pty.path());  // a pty has no product string
    EXPECT_EQ(driver->listDescription(1, description, sizeof description), FT_DEVICE_NOT_FOUND);
    FT_HANDLE second = nullptr;
    // The one port is already held by SetUp, so a second open is refused with another status than
    // an index past the end of the list.
    EXPECT_EQ(driver->open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(driver->open(1, &second), FT_DEVICE_NOT_FOUND);
}

TEST_F(TtyDriverTest, RawLineSettings)
{
    EXPECT_EQ(driver->setDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(driver->setFlowControl(handle, FT_FLOW_NONE, 0, 0), FT_OK);
    EXPECT_EQ(driver->setLatencyTimer(handle, 2), FT_OK);  // nothing to set on a pty
    // The last rate, 230400, is the one the termios check below expects. The refused calls that
    // follow must leave it and the 8 data bits as they are.
    for (uint32_t baud : {9600u, 57600u, 115200u, 230400u})
        EXPECT_EQ(driver->setBaudRate(handle, baud), FT_OK) << baud;
    EXPECT_EQ(driver->setBaudRate(handle, 12345), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(driver->setDataCharacteristics(handle, 5, 0, 0), FT_INVALID_PARAMETER);

    // Another descriptor on the same line sees the settings (root passes the
    // exclusive open).
    const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The driver's own results are checked by now; a skip here loses only the look at the line's
    // settings.
    if (fd < 0)
        GTEST_SKIP() << "the port is held exclusively";
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    ::close(fd);
    // ICANON would hold bytes back until a line end, ECHO would send replies back to the
    // instrument, and ISIG would by default take 0x03, a common length byte here, for Ctrl-C.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // IXON would swallow 0x11 and 0x13 as flow control, ICRNL and INLCR would swap 0x0D and 0x0A,
    // and ISTRIP would clear the top bit of each byte.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    // With output processing on, a 0x0A in a frame could go out as 0x0D 0x0A.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B230400));
}

// Every byte value passes unchanged both ways, with no echo.
TEST_F(TtyDriverTest, FramesPassUnchangedBothWays)
{
    // All 256 values, so every control character the line discipline could act on is among them.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    uint32_t written = 0;
    ASSERT_EQ(driver->write(handle, all.data(), static_cast<uint32_t>(all.size()), &written), FT_OK);
    EXPECT_EQ(written, all.size());
    EXPECT_EQ(pty.read(all.size()), all);

    pty.write(all);
    ASSERT_EQ(event.wait(40000), tessavo::WaitResult::Signalled);
    Bytes got;
    // The bytes may become readable in several parts, so they are gathered until all 256 are in,
    // whatever the queue count says at one moment.
    while (got.size() < all.size()) {
        ASSERT_TRUE(waitFor([this] { return queued() > 0; }));
        const Bytes part = readAll(queued());
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, all);
    // Nothing should come, so a passing run spends the full two seconds of Pty::read here.
    EXPECT_EQ(pty.read(1), Bytes{}) << "echoed";
}

// A reply in two pieces: one signal for each, and none while bytes wait unread.
TEST_F(TtyDriverTest, EachArrivalIsSignalledOnce)
{
    // Nothing has been sent yet: opening the port and registering the event must not signal by
    // themselves.
    EXPECT_EQ(event.wait(100), tessavo::WaitResult::TimedOut);
    pty.write({0x03, 0x55});
    ASSERT_EQ(event.wait(40000), tessavo::WaitResult::Signalled);
    EXPECT_EQ(event.wait(100), tessavo::WaitResult::TimedOut) << "signalled again before the read";
    EXPECT_EQ(readAll(queued()), (Bytes{0x03, 0x55}));
    pty.write({0x41, 0x67});
    ASSERT_EQ(event.wait(40000), tessavo::WaitResult::Signalled);
    // The signal says that something came, not how much, so the count is awaited before both bytes
    // are read.
    ASSERT_TRUE(waitFor([this] { return queued() == 2; }));
    EXPECT_EQ(readAll(2), (Bytes{0x41, 0x67}));
}

TEST_F(TtyDriverTest, ReadEndsAtItsTimeoutWithWhatCame)
{
    ASSERT_EQ(driver->setTimeouts(handle, 200, 200), FT_OK);
    pty.write({1, 2, 3});
    ASSERT_EQ(event.wait(40000), tessavo::WaitResult::Signalled);
    unsigned char buffer[10] = {};
    uint32_t got = 0;
    // Ten bytes are asked for and three are there: running out of time is still FT_OK, and only
    // the count tells the caller that the read fell short.
    EXPECT_EQ(driver->read(handle, buffer, sizeof buffer, &got), FT_OK);
    EXPECT_EQ(got, 3u);
}

TEST_F(TtyDriverTest, PurgeDropsWhatWaits)
{
    pty.write({1, 2, 3, 4, 5});
    ASSERT_EQ(event.wait(40000), tessavo::WaitResult::Signalled);
    // All five must be in the queue before the purge; one that arrived after it would survive and
    // spoil the count of 0.
    ASSERT_TRUE(waitFor([this] { return queued() == 5; }));
    EXPECT_EQ(driver->purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(queued(), 0u);
    // And later bytes are signalled again.
    pty.write({6});
    // Arrivals are not signalled again while bytes wait unread, so a purge has to count as
    // emptying the queue just as a read does. Otherwise the byte sent after it would pass without
    // a signal.
    ASSERT_EQ(event.wait(40000), tessavo::WaitResult::Signalled);
}

TEST_F(TtyDriverTest, OtherSideClosingIsAnIoError)
{
    uint32_t status = 0;
    EXPECT_EQ(driver->getModemStatus(handle, &status), FT_OK);  // a pty is alive while open
    pty.closeMaster();
    // The loss comes through the same event as data, so whoever waits for bytes wakes up and then
    // learns of it from the queue status.
    ASSERT_EQ(event.wait(40000), tessavo::WaitResult::Signalled);
    uint32_t count = 0;
    EXPECT_EQ(driver->getQueueStatus(handle, &count), FT_IO_ERROR);
    EXPECT_EQ(driver->getModemStatus(handle, &status), FT_IO_ERROR);
    const unsigned char byte = 1;
    uint32_t written = 0;
    EXPECT_EQ(driver->write(handle, &byte, 1, &written), FT_IO_ERROR);
    // Closing still succeeds on a dead line, so the handle can be given back after an I/O error.
    EXPECT_EQ(driver->close(handle), FT_OK);
    handle = nullptr;
}

TEST_F(TtyDriverTest, ClosedAndUnknownHandlesAreInvalid)
{
    EXPECT_EQ(driver->close(handle), FT_OK);
    // Three kinds of bad handle: one just closed, null, and a value that was never given out.
    for (FT_HANDLE h : {handle, static_cast<FT_HANDLE>(nullptr), reinterpret_cast<FT_HANDLE>(uintptr_t{0xdead})}) {
        // Starts at 7 so that the 0 expected below shows that the driver clears the count even
        // when it refuses the handle.
        uint32_t n = 7;
        unsigned char buffer[4];
        EXPECT_EQ(driver->getQueueStatus(h, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(driver->read(h, buffer, sizeof buffer, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(driver->write(h, buffer, sizeof buffer, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(driver->purge(h, FT_PURGE_RX), FT_INVALID_HANDLE);
        EXPECT_EQ(driver->getModemStatus(h, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(driver->setBaudRate(h, 57600), FT_INVALID_HANDLE);
        EXPECT_EQ(driver->close(h), FT_INVALID_HANDLE);
    }
    handle = nullptr;
    // The port opens again after the close.
    ASSERT_EQ(driver->open(0, &handle), FT_OK);
}

// The first path does not exist and the second is an ordinary file. Both give no driver, and the
// reason names the path or says what is wrong with it.
TEST(TtyDriver, PathThatIsNoPortIsRefused)
{
    std::string why;
    EXPECT_FALSE(tessavo::makeTtyDriver("/nonexistent/ttyX", &why));
    EXPECT_NE(why.find("/nonexistent/ttyX"), std::string::npos) << why;
    linktest::TempDir dir;
    const std::string file = dir.path() + "/plain";
    std::ofstream(file) << "x";
    EXPECT_FALSE(tessavo::makeTtyDriver(file, &why));
    EXPECT_NE(why.find("not a character device"), std::string::npos) << why;
}

// The whole link over the line: the instance sends, the other side answers
// in two pieces, and the link is lost when the other side goes away.
TEST(TtyLink, ExchangeAndLinkLoss)
{
    tessavo::setTimeScale(0.05);
    Pty pty;
    std::string why;
    // The driver has to be in place before the instance searches for a device; the name found
    // below is the pty's path, which proves that this driver was used.
    tessavo::setDriver(tessavo::makeTtyDriver(pty.path(), &why));
    linktest::TempDir dir;
    // Created after the pair and the log directory, so both are still there when the instance and
    // its receive thread end.
    auto instance = std::make_unique<FTDI>();
    instance->EnableLog(dir.path().c_str());
    char name[128] = {};
    int length = 0;
    ASSERT_TRUE(instance->initUsbSerial(name, sizeof name, &length));
    EXPECT_EQ(std::string(name), pty.path());
    EXPECT_TRUE(instance->CheckUsbFunction());

    for (int round = 0; round < 3; ++round) {
        const unsigned char command[] = {0x02, 0x01};
        ASSERT_TRUE(instance->SendUSB(command, sizeof command));
        // SendUSB adds the last byte, which brings the sum of the frame to a multiple of 256: 0x02
        // + 0x01 + 0xFD = 0x100. The reply below obeys the same rule: 0x03 + 0x55 + 0x41 + 0x67 =
        // 0x100.
        EXPECT_EQ(pty.read(3), (Bytes{0x02, 0x01, 0xFD}));
        pty.write({0x03, 0x55});
        // The pause makes the halves arrive separately. The first announces three bytes after the
        // length and brings only one, so the event may come only after the second half.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pty.write({0x41, 0x67});
        ASSERT_EQ(instance->dataEvent->wait(40000), tessavo::WaitResult::Signalled) << round;
        EXPECT_EQ(instance->lastResponse.load(), 0x55);
    }

    pty.closeMaster();
    // The receive thread drops the link itself; once it has ended, the state and the log line
    // checked below are final.
    ASSERT_TRUE(waitFor([&] { return !instance->readThread->running(); }));
    EXPECT_FALSE(instance->initialized.load());
    EXPECT_EQ(instance->usbHandle.load(), nullptr);
    EXPECT_FALSE(instance->CheckUsbFunction());
    const std::vector<std::string> lines = linktest::logLines(dir.path());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "USB I/O error occoured, exiting read threads ... "), lines.end());
    instance.reset();
}

// The kernel's FTDI ports from a sysfs tree laid out as the kernel does.
class KernelPorts : public ::testing::Test {
protected:
    // For ttyUSB2 this makes devices/pci0000:00/usb1/1-ttyUSB2/1-ttyUSB2:1.0/ttyUSB2, with the
    // product string at the USB device two levels above the port, and links
    // class/tty/ttyUSB2/device to the port.
    void addTty(const std::string& name, const std::string& driverName, const std::string& product)
    {
        namespace fs = std::filesystem;
        const fs::path usb = fs::path(root.path()) / "devices/pci0000:00/usb1" / ("1-" + name);
        const fs::path port = usb / (("1-" + name) + ":1.0") / name;
        fs::create_directories(port);
        fs::create_directories(fs::path(root.path()) / "bus/usb-serial/drivers" / driverName);
        fs::create_symlink(fs::path(root.path()) / "bus/usb-serial/drivers" / driverName, port / "driver");
        // Without a product string there is no file at all, which makes the listing fall back to
        // the port's path.
        if (!product.empty())
            std::ofstream(usb / "product") << product << "\n";
        // Only ports of ftdi_sio get a latency timer; the test expects an empty timer path for the
        // others.
        if (driverName == "ftdi_sio")
            std::ofstream(port / "latency_timer") << "16\n";
        fs::create_directories(fs::path(root.path()) / "class/tty" / name);
        fs::create_symlink(port, fs::path(root.path()) / "class/tty" / name / "device");
    }
    linktest::TempDir root;
};

TEST_F(KernelPorts, FtdiPortsInNumberOrderWithTheirProductStrings)
{
    addTty("ttyUSB10", "ftdi_sio", "Kavlo 10");
    addTty("ttyUSB2", "ftdi_sio", "Kavlo USB");
    addTty("ttyUSB0", "pl2303", "Other adapter");
    addTty("ttyUSB3", "ftdi_sio", "");
    std::filesystem::create_directories(std::filesystem::path(root.path()) / "class/tty/ttyS0");

    const std::vector<tessavo::SerialPortInfo> ports = tessavo::listKernelFtdiPorts(root.path(), "/dev");
    // Left out are ttyUSB0, which belongs to another driver, and ttyS0, which has no device link.
    // The order is by number, 2, 3, 10; sorted as text, ttyUSB10 would come first.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].path, "/dev/ttyUSB2");
    EXPECT_EQ(ports[0].description, "Kavlo USB");
    EXPECT_EQ(ports[1].path, "/dev/ttyUSB3");
    EXPECT_EQ(ports[1].description, "/dev/ttyUSB3");
    EXPECT_EQ(ports[2].path, "/dev/ttyUSB10");
    EXPECT_EQ(ports[2].description, "Kavlo 10");
    for (const auto& port : ports)
        EXPECT_NE(port.latencyTimer.find("latency_timer"), std::string::npos);

    // Describing a single port works for any driver, unlike the listing, which keeps to ftdi_sio.
    const tessavo::SerialPortInfo other = tessavo::describeSerialPort("/dev/ttyUSB0", root.path());
    EXPECT_EQ(other.description, "Other adapter");
    EXPECT_TRUE(other.latencyTimer.empty());
    // A missing sysfs tree gives an empty list, not an error.
    EXPECT_TRUE(tessavo::listKernelFtdiPorts(root.path() + "/missing", "/dev").empty());
}

// A port of a USB chip as the kernel lays it out: the chip's device (with
// idVendor and, when it has one, its serial) under a hub that has a serial of
// its own, the interface below it and, for usb-serial, the port device below
// that; class/tty/NAME/device names the port device (cdc-acm: the
// interface).
class ChipPorts : public ::testing::Test {
protected:
    // The hub has a vendor and a serial of its own as a trap: a search that climbs past a chip
    // without a serial would report 0000:00:14.0 for it.
    ChipPorts()
    {
        std::filesystem::create_directories(hub());
        std::ofstream(hub() / "idVendor") << "1d6b\n";
        std::ofstream(hub() / "serial") << "0000:00:14.0\n";
    }
    std::filesystem::path hub() const { return std::filesystem::path(root.path()) / "devices/pci0000:00/usb1"; }
    // Calls with the same chip and different interfaces build one device with several ports, since
    // existing directories are kept and the files are written again with the same content.
    void addPort(const std::string& name, const std::string& chip, const std::string& interface,
                 const std::string& serial, bool acm = false)
    {
        namespace fs = std::filesystem;
        const fs::path usb = hub() / chip;
        const fs::path iface = usb / (chip + ":" + interface);
        const fs::path port = acm ? iface : iface / name;
        fs::create_directories(port);
        std::ofstream(usb / "idVendor") << "0403\n";
        if (!serial.empty())
            std::ofstream(usb / "serial") << serial << "\n";
        fs::create_directories(fs::path(root.path()) / "class/tty" / name);
        fs::create_symlink(port, fs::path(root.path()) / "class/tty" / name / "device");
    }
    // Takes away only the class/tty entry. The device directories stay behind, so the search must
    // start from class/tty to see the port as gone.
    void removePort(const std::string& name)
    {
        std::filesystem::remove_all(std::filesystem::path(root.path()) / "class/tty" / name);
    }
    linktest::TempDir root;
};

TEST_F(ChipPorts, TheUsbSerialAndInterfaceBehindATty)
{
    addPort("ttyUSB3", "1-2", "1.0", "FTKAV01");
    addPort("ttyUSB4", "1-2", "1.1", "FTKAV01");
    addPort("ttyUSB0", "1-3", "1.0", "FTOTHER");
    addPort("ttyUSB5", "1-4", "1.0", "");  // no serial: the hub's is not its
    addPort("ttyACM0", "1-5", "1.0", "ACM42", true);
    std::filesystem::create_directories(std::filesystem::path(root.path()) / "class/tty/tty1");
    const struct {
        const char* path;
        const char* serial;
        const char* interface;
    } rows[] = {
        {"/dev/ttyUSB3", "FTKAV01", "1.0"}, {"/dev/ttyUSB4", "FTKAV01", "1.1"}, {"/dev/ttyUSB0", "FTOTHER", "1.0"},
        {"/dev/ttyUSB5", "", "1.0"},        {"/dev/ttyACM0", "ACM42", "1.0"},   {"/dev/tty1", "", ""},
        {"/dev/ttyUSB9", "", ""},
    };
    for (const auto& row : rows) {
        // Filled beforehand to show that the interface is overwritten in every row, with an empty
        // string when the tty has no USB device or does not exist.
        std::string interface = "stale";
        EXPECT_EQ(tessavo::usbSerialOfPort(row.path, root.path(), &interface), row.serial) << row.path;
        EXPECT_EQ(interface, row.interface) << row.path;
    }
    EXPECT_EQ(tessavo::usbSerialOfPort("/dev/ttyUSB3", root.path() + "/missing"), "");

    // The directory /devx differs from the usual /dev, so a path put together with a fixed prefix
    // would show.
    const auto paths = [this](const std::string& serial, const std::string& interface) {
        std::vector<std::string> out;
        for (const auto& port : tessavo::findPortsBySerial(serial, interface, root.path(), "/devx"))
            out.push_back(port.path);
        return out;
    };
    EXPECT_EQ(paths("FTKAV01", "1.1"), (std::vector<std::string>{"/devx/ttyUSB4"}));
    // An empty interface stands for all interfaces of the chip.
    EXPECT_EQ(paths("FTKAV01", ""), (std::vector<std::string>{"/devx/ttyUSB3", "/devx/ttyUSB4"}));
    EXPECT_EQ(paths("ACM42", "1.0"), (std::vector<std::string>{"/devx/ttyACM0"}));
    EXPECT_TRUE(paths("0000:00:14.0", "").empty()) << "the hub's serial names no port";
    // An empty serial finds nothing; it must not match ttyUSB5, whose chip has none.
    EXPECT_TRUE(paths("", "").empty());

    // Unplugged and plugged in elsewhere: the chip comes back under other
    // names, its ports in the order of their numbers.
    removePort("ttyUSB3");
    removePort("ttyUSB4");
    // Interface 1.0 now has the higher number. Asked for by interface it is still found as
    // ttyUSB12, while the whole list puts ttyUSB7 first.
    addPort("ttyUSB12", "3-1", "1.0", "FTKAV01");
    addPort("ttyUSB7", "3-1", "1.1", "FTKAV01");
    EXPECT_EQ(paths("FTKAV01", "1.0"), (std::vector<std::string>{"/devx/ttyUSB12"}));
    EXPECT_EQ(paths("FTKAV01", ""), (std::vector<std::string>{"/devx/ttyUSB7", "/devx/ttyUSB12"}));
}

TEST_F(KernelPorts, LatencyTimerIsSetThroughSysfs)
{
    tessavo::setTimeScale(0.05);
    Pty pty;
    const std::string timer = root.path() + "/latency_timer";
    std::ofstream(timer) << "16\n";
    // The driver asks this function for its ports, so a test can pair a pty with a timer file of
    // its own. It captures by reference: the pair and the path have to outlive the driver, and are
    // declared before it.
    auto driver = tessavo::makeSerialPortDriver([&] {
        return std::vector<tessavo::SerialPortInfo>{{pty.path(), "Kavlo USB", timer}};
    });
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(driver->open(0, &handle), FT_OK);
    EXPECT_EQ(driver->setLatencyTimer(handle, 2), FT_OK);
    std::ifstream in(timer);
    int value = 0;
    in >> value;
    // The file held 16 before, so a 2 can only have come from the driver's write.
    EXPECT_EQ(value, 2);
    EXPECT_EQ(driver->close(handle), FT_OK);
}

}  // namespace
