// The serial-port driver over termios.
//
// Handles are numbers from a table, never pointers: an operation on a closed
// or unknown handle finds nothing and answers FT_INVALID_HANDLE. An operation
// that is under way when the port is closed keeps the port alive until it
// returns, so no descriptor is closed (and reused) beneath it.
//
// Every open port has a small notifier thread that polls the descriptor and a
// wake pipe and signals the registered receive event when bytes arrive. It
// signals once and then waits until the bytes have been read or purged before
// it watches for more, so bytes waiting unread never make it spin.
//
// The port is gone when the kernel hangs it up: the adapter was unplugged, or
// the other side of a pseudo-terminal closed. Reads then end with EOF or EIO,
// poll reports POLLHUP, and every operation answers FT_IO_ERROR.
#include "usb/tty_driver.h"

#include "core/clock.h"
#include "core/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tessavo {
namespace {

// Handle numbers are unique in the process, also across drivers.
std::atomic<uintptr_t> nextHandle{1};

// Succeeds on an exact match alone: 57600 gives B57600, while 57601 returns false and leaves
// `*out` as it was. There is no rounding to a near rate.
bool speedFor(uint32_t baud, speed_t* out)
{
    struct Rate {
        uint32_t baud;
        speed_t code;
    };
    // termios wants the platform's own B constants, which need not equal the number of bauds. The
    // higher rates are not defined on every system, hence the conditional entries.
    static const Rate rates[] = {
        {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
        {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400},
#if defined(B460800)
        {460800, B460800},
#endif
#if defined(B500000)
        {500000, B500000},
#endif
#if defined(B921600)
        {921600, B921600},
#endif
#if defined(B1000000)
        {1000000, B1000000},
#endif
#if defined(B2000000)
        {2000000, B2000000},
#endif
#if defined(B3000000)
        {3000000, B3000000},
#endif
    };
    for (const Rate& r : rates) {
        if (r.baud == baud) {
            *out = r.code;
            return true;
        }
    }
    return false;
}

// errno values that mean the port has gone away.
bool isGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF;
}

// Rounds the remaining time up to whole milliseconds: 1,500,000 ns gives 2, and 1 ns gives 1.
// Rounding down would turn the last fraction into a zero timeout, and the loops in read and write
// would spin until the deadline.
int pollTimeoutMs(const Deadline& deadline)
{
    const int64_t ns = deadline.remaining().count();
    const int64_t ms = (ns + 999999) / 1000000;
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// One open port: it owns the descriptor, the wake pipe and the notifier thread. Operations may run
// on several threads at once; `lost_`, `armed_` and the timeouts are atomics, and the event
// pointer and the termios changes each have a mutex.
class Port {
public:
    Port(int fd, int wakeRead, int wakeWrite, std::string latencyTimer)
        : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), latencyTimer_(std::move(latencyTimer))
    {
        // Started in the body, not in the initializer list, because the thread uses members
        // declared after `notifier_`, which are initialized by now.
        notifier_ = std::thread([this] { watch(); });
    }

    ~Port()
    {
        // The notifier must be joined before the descriptors close, or it could poll a number that
        // the process has already reused.
        stop();
        ::close(fd_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }

    // May be called more than once: close calls it, and the destructor calls it again. The mutex
    // makes a second caller wait for the join and then find nothing to join.
    void stop()
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        if (!notifier_.joinable())
            return;
        // The flag is set before the wake-up. In the other order the notifier could drain the
        // pipe, see the flag still false and go back into a poll that has no timeout.
        stopping_.store(true);
        poke();
        notifier_.join();
    }

    FT_STATUS setBaudRate(uint32_t baud)
    {
        speed_t code{};
        if (!speedFor(baud, &code))
            return FT_INVALID_BAUD_RATE;
        return changeTermios([code](termios& t) {
            cfsetispeed(&t, code);
            cfsetospeed(&t, code);
            return true;
        });
    }

    // Stop bits use the D2XX codes: 0 is one stop bit, 2 is two. Parity is 0 for none, 1 for odd
    // and 2 for even, so (7, 0, 2) sets CS7 and PARENB and leaves CSTOPB and PARODD clear.
    FT_STATUS setDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity)
    {
        if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 2)
            return FT_INVALID_PARAMETER;
        return changeTermios([=](termios& t) {
            // CSIZE is a mask of several bits, so the old size has to be cleared before the new
            // one is put in.
            t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
            t.c_cflag |= wordLength == 7 ? CS7 : CS8;
            if (stopBits == 2)
                t.c_cflag |= CSTOPB;
            if (parity != 0)
                t.c_cflag |= PARENB;
            if (parity == 1)
                t.c_cflag |= PARODD;
            return true;
        });
    }

    FT_STATUS setFlowControl(uint16_t flow, uint8_t xon, uint8_t xoff)
    {
        constexpr uint16_t kRtsCts = 0x0100;
        constexpr uint16_t kXonXoff = 0x0400;
        if (flow != FT_FLOW_NONE && flow != kRtsCts && flow != kXonXoff)
            return FT_INVALID_PARAMETER;
        // Both kinds of flow control are cleared first, so changing from one to the other never
        // leaves the two active together. `xon` and `xoff` matter for the software kind alone.
        return changeTermios([=](termios& t) {
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
            if (flow == kRtsCts)
                t.c_cflag |= CRTSCTS;
            if (flow == kXonXoff) {
                t.c_iflag |= IXON | IXOFF;
                t.c_cc[VSTART] = static_cast<cc_t>(xon);
                t.c_cc[VSTOP] = static_cast<cc_t>(xoff);
            }
            return true;
        });
    }

    FT_STATUS setLatencyTimer(uint8_t ms)
    {
        // A pseudo-terminal or a port without the kernel's timer has nothing to set.
        if (latencyTimer_.empty())
            return FT_OK;
        const int fd = ::open(latencyTimer_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return FT_OTHER_ERROR;
        // The longest text is "255\n", four characters and the terminator, so it always fits.
        char text[8];
        const int n = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(ms));
        const bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
        ::close(fd);
        // A failure here concerns the timer's file and not the line, so it does not mark the port
        // lost.
        return ok ? FT_OK : FT_OTHER_ERROR;
    }

    FT_STATUS purge(uint32_t mask)
    {
        if (lost_.load())
            return FT_IO_ERROR;
        // A mask with neither flag flushes nothing and still answers FT_OK.
        int status = 0;
        const bool rx = (mask & FT_PURGE_RX) != 0;
        const bool tx = (mask & FT_PURGE_TX) != 0;
        if (rx && tx)
            status = tcflush(fd_, TCIOFLUSH);
        else if (rx)
            status = tcflush(fd_, TCIFLUSH);
        else if (tx)
            status = tcflush(fd_, TCOFLUSH);
        if (status != 0)
            return failure(errno);
        // The flushed bytes may be ones the notifier has already signalled. Nobody will read them
        // now, so without this call the notifier would stay disarmed and miss the reply that
        // follows.
        rearm();
        return FT_OK;
    }

    FT_STATUS setTimeouts(uint32_t readMs, uint32_t writeMs)
    {
        // An operation under way keeps the deadline it computed at its start; the new values count
        // from the next read or write.
        readMs_.store(readMs);
        writeMs_.store(writeMs);
        return FT_OK;
    }

    // Once this returns, the notifier no longer touches the previous event, because signal() uses
    // the pointer under the same mutex. A mask without FT_EVENT_RXCHAR unregisters.
    void setEvent(uint32_t mask, Event* event)
    {
        {
            std::lock_guard<std::mutex> lock(eventMutex_);
            event_ = (mask & FT_EVENT_RXCHAR) != 0 ? event : nullptr;
        }
        // Bytes that came before the registration may have been signalled to no event. Arming
        // again makes the notifier report them to the new one.
        rearm();
    }

    FT_STATUS queueStatus(uint32_t* count)
    {
        *count = 0;
        int waiting = 0;
        // Waiting bytes are counted before the hang-up test, so what arrived ahead of a hang-up
        // can still be collected.
        if (ioctl(fd_, FIONREAD, &waiting) != 0)
            return failure(errno);
        if (waiting > 0) {
            *count = static_cast<uint32_t>(waiting);
            return FT_OK;
        }
        if (hungUp())
            return FT_IO_ERROR;
        // A signal can come after another call has already taken its bytes. The thread it wakes
        // then finds a count of zero, and this call is what lets the notifier watch again.
        rearm();
        return FT_OK;
    }

    // Collects bytes until `count` is reached or the read timeout ends. A timeout answers FT_OK
    // with a smaller `*got`, and bytes taken before an error stay counted, so callers must look at
    // `*got` in every case.
    FT_STATUS read(unsigned char* buffer, uint32_t count, uint32_t* got)
    {
        *got = 0;
        // One deadline covers the whole read; it is not restarted by each byte.
        const Deadline deadline(readMs_.load());
        FT_STATUS status = FT_OK;
        while (*got < count) {
            const ssize_t n = ::read(fd_, buffer + *got, count - *got);
            if (n > 0) {
                *got += static_cast<uint32_t>(n);
                continue;
            }
            if (n == 0) {  // end of file: hung up
                status = lost();
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                status = failure(errno);
                break;
            }
            // Tested after an attempt that found nothing, so bytes already waiting are taken even
            // when the time is up.
            if (deadline.expired())
                break;
            // The reported events are not examined: after a hang-up the next read ends with EOF or
            // EIO, and the loop handles it there.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, pollTimeoutMs(deadline)) < 0 && errno != EINTR) {
                status = failure(errno);
                break;
            }
        }
        // Reached from every exit of the loop, including timeout and error. If bytes are still
        // waiting, the notifier signals them again.
        rearm();
        return status;
    }

    // Repeats partial writes until everything is handed to the kernel or the write timeout ends. A
    // timeout answers FT_OK with `*written` below `count`, so the status alone does not show a
    // complete write.
    FT_STATUS write(const unsigned char* buffer, uint32_t count, uint32_t* written)
    {
        *written = 0;
        if (lost_.load())
            return FT_IO_ERROR;
        const Deadline deadline(writeMs_.load());
        while (*written < count) {
            const ssize_t n = ::write(fd_, buffer + *written, count - *written);
            if (n > 0) {
                *written += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return failure(errno);
            if (deadline.expired())
                break;
            // The output queue is full here; poll sleeps until there is room or the deadline is
            // reached.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, pollTimeoutMs(deadline)) < 0 && errno != EINTR)
                return failure(errno);
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return lost();
        }
        return FT_OK;
    }

    // Translates the kernel's modem lines into the D2XX status bits: CTS and CD together give 0x10
    // | 0x80 = 0x90.
    FT_STATUS modemStatus(uint32_t* status)
    {
        *status = 0;
        if (lost_.load() || hungUp())
            return lost();
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) {
            if (isGone(errno))
                return lost();
            // A pseudo-terminal has no modem lines: alive while it is open.
            return FT_OK;
        }
        if ((bits & TIOCM_CTS) != 0)
            *status |= 0x10;
        if ((bits & TIOCM_DSR) != 0)
            *status |= 0x20;
        if ((bits & TIOCM_RI) != 0)
            *status |= 0x40;
        if ((bits & TIOCM_CD) != 0)
            *status |= 0x80;
        return FT_OK;
    }

    // Drops the bytes queued in both directions; line settings, timeouts and the registered event
    // stay as they are.
    FT_STATUS reset()
    {
        if (lost_.load())
            return FT_IO_ERROR;
        if (tcflush(fd_, TCIOFLUSH) != 0)
            return failure(errno);
        rearm();
        return FT_OK;
    }

private:
    // Reads the settings, lets `change` edit them and writes them back. The mutex covers the whole
    // sequence, so two setters on different threads cannot undo each other's fields.
    template <typename Change>
    FT_STATUS changeTermios(Change change)
    {
        std::lock_guard<std::mutex> lock(termiosMutex_);
        if (lost_.load())
            return FT_IO_ERROR;
        termios t{};
        if (tcgetattr(fd_, &t) != 0)
            return failure(errno);
        change(t);
        // TCSANOW applies the settings at once, without waiting for queued output to drain.
        if (tcsetattr(fd_, TCSANOW, &t) != 0)
            return failure(errno);
        return FT_OK;
    }

    // The loss is permanent for this object: nothing sets `lost_` back, so an adapter that is
    // plugged in again needs a new open and gets a new handle.
    FT_STATUS lost()
    {
        lost_.store(true);
        return FT_IO_ERROR;
    }

    // Takes errno as an argument so that the caller passes it before another call can overwrite
    // it. Errors that do not mean the port is gone leave it usable.
    FT_STATUS failure(int error)
    {
        return isGone(error) ? lost() : FT_OTHER_ERROR;
    }

    bool hungUp()
    {
        // No events are requested, since poll reports hang-up and error regardless; the zero
        // timeout makes it a check that does not block.
        pollfd p{fd_, 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            lost_.store(true);
        return lost_.load();
    }

    void poke()
    {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    }

    // The bytes the notifier signalled were taken: watch for new ones.
    void rearm()
    {
        // Only the change from false to true needs a wake-up, so that the notifier rebuilds its
        // poll set with POLLIN. poll reports a level and not an edge, so bytes that arrived in
        // between are not missed.
        if (!armed_.exchange(true))
            poke();
    }

    void signal()
    {
        // Held during set() so that setEvent cannot return while the old event is still being
        // signalled.
        std::lock_guard<std::mutex> lock(eventMutex_);
        if (event_ != nullptr)
            event_->set();
    }

    // The notifier's loop. Each turn builds the poll set from `lost_` and `armed_`, then sleeps
    // until the port or the wake pipe has something. While disarmed it asks for no input but still
    // notices a hang-up.
    void watch()
    {
        while (!stopping_.load()) {
            const bool gone = lost_.load();
            // poll ignores a negative descriptor. A port that hung up would otherwise report
            // POLLHUP on every turn and keep the thread spinning; with -1 it sleeps until stop()
            // wakes it.
            pollfd fds[2] = {{wakeRead_, POLLIN, 0},
                             {gone ? -1 : fd_, static_cast<short>(armed_.load() ? POLLIN : 0), 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                char drain[64];
                // Several wake-ups collapse into one turn. The pipe does not block, so the loop
                // ends once it is empty.
                while (::read(wakeRead_, drain, sizeof drain) > 0) {
                }
            }
            if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                // The receive thread learns it from the queue status.
                lost_.store(true);
                signal();
            } else if ((fds[1].revents & POLLIN) != 0) {
                // Disarmed before the signal: the woken thread may read and call rearm() at once,
                // and a later store would overwrite that and leave the notifier deaf.
                armed_.store(false);
                signal();
            }
        }
    }

    // Owned by this object, and closed in the destructor only.
    const int fd_;
    const int wakeRead_;
    const int wakeWrite_;
    const std::string latencyTimer_;
    // Set by openPort before the port is shared and not changed afterwards, so it is read without
    // a lock.
    std::string path_;
    std::thread notifier_;
    std::mutex stopMutex_;
    std::mutex termiosMutex_;
    std::mutex eventMutex_;
    // Not owned: the caller must keep the event alive until it is unregistered or the port is
    // closed. Guarded by `eventMutex_`.
    Event* event_ = nullptr;
    std::atomic<bool> stopping_{false};
    // True while the notifier should watch for input; false from its signal until the bytes are
    // read or purged.
    std::atomic<bool> armed_{true};
    std::atomic<bool> lost_{false};
    std::atomic<uint32_t> readMs_{1000};
    std::atomic<uint32_t> writeMs_{1000};
};

// Opens and sets the port raw, 8N1, no flow control, at the adapter's
// power-on rate; the library applies its own settings after the open.
std::shared_ptr<Port> openPort(const SerialPortInfo& info, FT_STATUS* status)
{
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK keeps
    // the open from waiting for a carrier and lets read and write apply their own deadlines.
    const int fd = ::open(info.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *status = errno == ENOENT ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
        return nullptr;
    }
    termios t{};
    // A character device need not be a terminal, so this is checked before termios is used.
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        ::close(fd);
        *status = FT_DEVICE_NOT_OPENED;
        return nullptr;
    }
    // Nobody else talks to the instrument while we do.
    ioctl(fd, TIOCEXCL);
    // Raw mode switches off echo, line editing and character translation, so binary frames pass
    // unchanged.
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines, so a missing carrier does not count as a hang-up;
    // CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With O_NONBLOCK: "no byte yet" is EAGAIN, and 0 is the end of the line.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    int wake[2] = {-1, -1};
    // If either call fails there are no pipe ends to close, since the pipe is made last.
    if (tcsetattr(fd, TCSANOW, &t) != 0 || ::pipe(wake) != 0) {
        ::close(fd);
        *status = FT_DEVICE_NOT_OPENED;
        return nullptr;
    }
    for (int end : wake) {
        // Both ends must not block: the notifier drains until the pipe is empty, and poke() may
        // meet a full one.
        fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
        fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    // Discards what arrived before the raw settings applied, ahead of the notifier's first look at
    // the port.
    tcflush(fd, TCIOFLUSH);
    try {
        auto port = std::make_shared<Port>(fd, wake[0], wake[1], info.latencyTimer);
        port->setPath(info.path);
        *status = FT_OK;
        return port;
    } catch (...) {
        ::close(fd);
        ::close(wake[0]);
        ::close(wake[1]);
        *status = FT_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
}

// Maps handle numbers to ports. `mutex_` guards the table and is released before an operation runs
// on a port, so a read waiting for its timeout does not hold up a write or a close.
class SerialPortDriver final : public Driver {
public:
    explicit SerialPortDriver(SerialPortLister lister) : lister_(std::move(lister)) {}

    // Stops the notifiers, so no event is signalled once the driver is gone.
    ~SerialPortDriver() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : ports_)
            entry.second->stop();
    }

    FT_STATUS listDeviceCount(uint32_t* count) override
    {
        if (count == nullptr)
            return FT_INVALID_PARAMETER;
        *count = static_cast<uint32_t>(list().size());
        return FT_OK;
    }

    FT_STATUS listDescription(int index, char* buffer, size_t capacity) override
    {
        const std::vector<SerialPortInfo> ports = list();
        if (index < 0 || static_cast<size_t>(index) >= ports.size())
            return FT_DEVICE_NOT_FOUND;
        if (buffer != nullptr && capacity > 0) {
            const std::string& d = ports[static_cast<size_t>(index)].description;
            // Cuts a long description to leave room for the terminator: with a capacity of 8, a
            // text of 20 characters yields 7 and the zero. A null buffer merely tests the index.
            const size_t n = std::min(d.size(), capacity - 1);
            std::memcpy(buffer, d.data(), n);
            buffer[n] = '\0';
        }
        return FT_OK;
    }

    FT_STATUS open(int index, FT_HANDLE* handle) override
    {
        if (handle == nullptr)
            return FT_INVALID_PARAMETER;
        *handle = nullptr;
        // The ports are listed anew, so an index from an earlier listing may mean another port if
        // adapters came or went meanwhile.
        const std::vector<SerialPortInfo> ports = list();
        if (index < 0 || static_cast<size_t>(index) >= ports.size())
            return FT_DEVICE_NOT_FOUND;
        const SerialPortInfo& info = ports[static_cast<size_t>(index)];
        // Held through openPort, so two threads cannot both find the same path free and open it.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : ports_) {
            if (entry.second->path() == info.path)
                return FT_DEVICE_NOT_OPENED;  // one user at a time, as with D2XX
        }
        FT_STATUS status = FT_OK;
        std::shared_ptr<Port> port = openPort(info, &status);
        if (!port)
            return status;
        // Numbers start at 1, so a valid handle is never null, and a closed handle's number is not
        // given out again.
        const uintptr_t id = nextHandle.fetch_add(1);
        ports_[id] = std::move(port);
        *handle = reinterpret_cast<FT_HANDLE>(id);
        return FT_OK;
    }

    FT_STATUS resetDevice(FT_HANDLE h) override
    {
        auto port = find(h);
        return port ? port->reset() : FT_INVALID_HANDLE;
    }
    FT_STATUS setBaudRate(FT_HANDLE h, uint32_t baud) override
    {
        auto port = find(h);
        return port ? port->setBaudRate(baud) : FT_INVALID_HANDLE;
    }
    FT_STATUS setDataCharacteristics(FT_HANDLE h, uint8_t w, uint8_t s, uint8_t p) override
    {
        auto port = find(h);
        return port ? port->setDataCharacteristics(w, s, p) : FT_INVALID_HANDLE;
    }
    FT_STATUS setFlowControl(FT_HANDLE h, uint16_t flow, uint8_t xon, uint8_t xoff) override
    {
        auto port = find(h);
        return port ? port->setFlowControl(flow, xon, xoff) : FT_INVALID_HANDLE;
    }
    FT_STATUS setLatencyTimer(FT_HANDLE h, uint8_t ms) override
    {
        auto port = find(h);
        return port ? port->setLatencyTimer(ms) : FT_INVALID_HANDLE;
    }
    FT_STATUS purge(FT_HANDLE h, uint32_t mask) override
    {
        auto port = find(h);
        return port ? port->purge(mask) : FT_INVALID_HANDLE;
    }
    FT_STATUS setTimeouts(FT_HANDLE h, uint32_t r, uint32_t w) override
    {
        auto port = find(h);
        return port ? port->setTimeouts(r, w) : FT_INVALID_HANDLE;
    }
    FT_STATUS setEventNotification(FT_HANDLE h, uint32_t mask, Event* event) override
    {
        auto port = find(h);
        if (!port)
            return FT_INVALID_HANDLE;
        port->setEvent(mask, event);
        return FT_OK;
    }
    FT_STATUS getQueueStatus(FT_HANDLE h, uint32_t* count) override
    {
        // Callers may pass no result pointer; the count then goes to a local. It is zeroed before
        // the lookup, so an invalid handle also reports zero.
        uint32_t sink = 0;
        if (count == nullptr)
            count = &sink;
        *count = 0;
        auto port = find(h);
        return port ? port->queueStatus(count) : FT_INVALID_HANDLE;
    }
    FT_STATUS read(FT_HANDLE h, void* buffer, uint32_t count, uint32_t* got) override
    {
        uint32_t sink = 0;
        if (got == nullptr)
            got = &sink;
        *got = 0;
        auto port = find(h);
        if (!port)
            return FT_INVALID_HANDLE;
        // A null buffer is accepted for a count of zero, where nothing is stored.
        if (buffer == nullptr && count > 0)
            return FT_INVALID_PARAMETER;
        return port->read(static_cast<unsigned char*>(buffer), count, got);
    }
    FT_STATUS write(FT_HANDLE h, const void* buffer, uint32_t count, uint32_t* written) override
    {
        uint32_t sink = 0;
        if (written == nullptr)
            written = &sink;
        *written = 0;
        auto port = find(h);
        if (!port)
            return FT_INVALID_HANDLE;
        if (buffer == nullptr && count > 0)
            return FT_INVALID_PARAMETER;
        return port->write(static_cast<const unsigned char*>(buffer), count, written);
    }
    FT_STATUS getModemStatus(FT_HANDLE h, uint32_t* status) override
    {
        uint32_t sink = 0;
        if (status == nullptr)
            status = &sink;
        *status = 0;
        auto port = find(h);
        return port ? port->modemStatus(status) : FT_INVALID_HANDLE;
    }
    // Removes the port from the table first, so new calls no longer find it, then stops its
    // notifier outside the lock. After the return the event is not signalled any more; closing the
    // same handle twice answers FT_INVALID_HANDLE.
    FT_STATUS close(FT_HANDLE h) override
    {
        std::shared_ptr<Port> port;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = ports_.find(reinterpret_cast<uintptr_t>(h));
            if (found == ports_.end())
                return FT_INVALID_HANDLE;
            port = std::move(found->second);
            ports_.erase(found);
        }
        // The descriptor closes when the last operation under way lets go.
        port->stop();
        return FT_OK;
    }

private:
    // An exception from the lister counts as no ports, so it does not pass through the driver's
    // status codes: the count becomes 0 and an open answers FT_DEVICE_NOT_FOUND.
    std::vector<SerialPortInfo> list() const
    {
        try {
            return lister_();
        } catch (...) {
            return {};
        }
    }

    // Returns a shared pointer of the caller's own, which keeps the port alive for the length of
    // the operation even if it is closed meanwhile.
    std::shared_ptr<Port> find(FT_HANDLE h)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = ports_.find(reinterpret_cast<uintptr_t>(h));
        return found == ports_.end() ? nullptr : found->second;
    }

    // Called without `mutex_`, so it may run on several threads at once.
    SerialPortLister lister_;
    std::mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<Port>> ports_;
};

}  // namespace

std::unique_ptr<Driver> makeSerialPortDriver(SerialPortLister lister)
{
    return std::make_unique<SerialPortDriver>(std::move(lister));
}

// Checks the path once to explain a wrong choice early. On failure it returns null with the reason
// in `why`; on success `why` is cleared. A null `why` is accepted.
std::unique_ptr<Driver> makeTtyDriver(const std::string& path, std::string* why)
{
    struct stat st {};
    std::string problem;
    if (::stat(path.c_str(), &st) != 0)
        problem = "serial port " + path + ": " + std::strerror(errno);
    else if (!S_ISCHR(st.st_mode))
        problem = "serial port " + path + " is not a character device";
    if (!problem.empty()) {
        if (why != nullptr)
            *why = problem;
        return nullptr;
    }
    if (why != nullptr)
        why->clear();
    // The lister keeps its own copy of the path and offers one port, or none while the node is
    // absent. An adapter that returns under the same path can therefore be opened again through
    // the same driver.
    return makeSerialPortDriver([path] {
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0)
            return std::vector<SerialPortInfo>{};
        return std::vector<SerialPortInfo>{describeSerialPort(path)};
    });
}

}  // namespace tessavo
