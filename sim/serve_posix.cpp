// Pseudo-terminals and file descriptors on POSIX systems.
#include "sim/serve.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tessavo::sim {
namespace {

bool fail(std::string* why, const std::string& what)
{
    if (why != nullptr)
        *why = what + ": " + std::strerror(errno);
    return false;
}

bool writeAll(int fd, const unsigned char* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The line speed the other side has set on a terminal, in baud; 0 when it
// set none (B0, a hang-up) or one not in the table.
uint32_t speedOf(int fd)
{
    struct Rate {
        speed_t code;
        uint32_t baud;
    };
    static const Rate rates[] = {
        {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
#if defined(B460800)
        {B460800, 460800},
#endif
#if defined(B921600)
        {B921600, 921600},
#endif
    };
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return 0;
    const speed_t code = ::cfgetospeed(&t);
    for (const Rate& r : rates)
        if (r.code == code)
            return r.baud;
    return 0;
}

// Reads of bytes at a speed other than the one the instrument listens at.
struct SpeedCheck {
    int fd = -1;  // the terminal whose speed counts; -1: no check
    unsigned long wrong = 0;
    std::string first;  // the first of them, for the end
};

std::string hexStart(const unsigned char* bytes, size_t count)
{
    std::string text;
    char b[4];
    for (size_t i = 0; i < count && i < 12; ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i == 0 ? "" : " ", bytes[i]);
        text += b;
    }
    return count > 12 ? text + " ..." : text;
}

// Tells the line the speed the bytes came at, so that what the instrument
// does not listen at is lost as on a real line, and logs such bytes.
void checkSpeed(Line& line, SpeedCheck& check, const unsigned char* bytes, size_t count)
{
    const uint32_t set = speedOf(check.fd);
    const uint32_t listening = line.inspect([](const Instrument& in) { return in.baud(); });
    line.setHostBaud(set == 0 ? 1 : set);  // B0 carries nothing readable
    if (set == listening)
        return;
    char text[160];
    std::snprintf(text, sizeof text, "%zu bytes at %lu baud while the instrument listens at %lu baud",
                  count, static_cast<unsigned long>(set), static_cast<unsigned long>(listening));
    if (check.wrong++ == 0)
        check.first = text;
    std::fprintf(stderr, "tessavo sim: %s: lost (%s)\n", text, hexStart(bytes, count).c_str());
    std::fflush(stderr);
}

class Pipe {
public:
    Pipe()
    {
        if (::pipe(fds_) == 0) {
            for (int fd : fds_)
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        } else {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Pipe()
    {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    void poke() const
    {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(fds_[1], &c, 1);
    }
    void drain() const
    {
        char buffer[64];
        while (::read(fds_[0], buffer, sizeof buffer) > 0) {
        }
    }

private:
    int fds_[2];
};

// The plug requests served so far.
class Control {
public:
    explicit Control(PlugRequests* requests) : requests_(requests) {}

    // Serves what came since the last call: an unplug first, and only that
    // (so that the serving sees the device absent before a plug that came
    // with it brings it back).
    void apply(Line& line)
    {
        if (requests_ == nullptr)
            return;
        const unsigned unplugs = requests_->unplugs.load();
        if (unplugs != unplugs_) {
            unplugs_ = unplugs;
            line.unplug();
            return;
        }
        const unsigned plugs = requests_->plugs.load();
        if (plugs != plugs_) {
            plugs_ = plugs;
            line.plug();
        }
    }

private:
    PlugRequests* requests_;
    unsigned unplugs_ = 0;
    unsigned plugs_ = 0;
};

// Waits until the device is present; false when `stop` came first.
bool waitPresent(Line& line, const std::atomic<bool>& stop, Control& control)
{
    for (;;) {
        control.apply(line);
        if (line.present())
            return true;
        if (stop.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

enum class Served {
    Stopped,  // `stop`
    Ended,    // the input ended, or the link was lost (endOnUnplug)
    Gone,     // the device was pulled out
    Failed,
};

// Moves bytes both ways between `in`/`out` and the line until `stop`.
// `endOnEof`: an ended input ends the service (a pipe); otherwise an input
// that has no writer yet (a terminal nobody opened) is waited out.
// `endOnUnplug`: a link lost by the unplug fault ends the service too.
Served pump(Line& line, int in, int out, const std::atomic<bool>& stop, bool endOnEof, bool endOnUnplug,
            SpeedCheck& check, Control& control, std::string* why)
{
    Pipe wake;
    if (!wake.ok()) {
        fail(why, "cannot make a pipe");
        return Served::Failed;
    }
    line.setNotify([&wake] { wake.poke(); });
    // Pulled out since: gone, even if it is back already (replug=0).
    const uint64_t unplugs = line.unplugCount();
    const int session = line.open();
    if (session <= 0) {
        line.setNotify({});
        if (session < 0)
            return Served::Gone;
        if (why != nullptr)
            *why = "the emulated instrument is in use";
        return Served::Failed;
    }
    unsigned char buffer[4096];
    Served result = Served::Stopped;
    while (!stop.load()) {
        control.apply(line);
        if (line.unplugCount() != unplugs) {
            result = Served::Gone;
            break;
        }
        pollfd fds[2] = {{in, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) {
            fail(why, "poll");
            result = Served::Failed;
            break;
        }
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n > 0) {
                if (check.fd >= 0)
                    checkSpeed(line, check, buffer, static_cast<size_t>(n));
                line.write(buffer, static_cast<size_t>(n));
                if (line.unplugCount() != unplugs) {
                    result = Served::Gone;
                    break;
                }
                if (endOnUnplug && line.state(session) == Line::State::Lost) {
                    result = Served::Ended;
                    break;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (endOnEof) {
                    result = Served::Ended;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nobody on the other end
            }
        }
        if (fds[1].revents != 0)
            wake.drain();
        bool first = true;
        bool failed = false;
        while (line.queued() > 0) {
            // A piece the instrument delivers on its own goes out on its
            // own, a little later, as it would on a real line; bytes that
            // arrived meanwhile go out at once.
            if (!first && line.separateNext())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            first = false;
            const size_t n = line.read(buffer, sizeof buffer);
            if (n == 0)
                break;
            if (!writeAll(out, buffer, n)) {
                fail(why, "write");
                failed = true;
                break;
            }
        }
        if (failed) {
            result = Served::Failed;
            break;
        }
    }
    line.setNotify({});
    line.close(session);
    return result;
}

// A new pseudo-terminal, raw, at the speed the serving starts at, with our
// own hold on its terminal side: its settings stay raw and the line stays up
// while programs open and close it.
struct Terminal {
    int master = -1;
    int slave = -1;
    std::string name;
};

bool makeTerminal(bool checked, Terminal& out, std::string* why)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return fail(why, "cannot open a pseudo-terminal");
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return fail(why, "cannot unlock the pseudo-terminal");
    }
    char name[256] = {};
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return fail(why, "cannot name the pseudo-terminal");
    }
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        ::close(master);
        return fail(why, std::string("cannot open ") + name);
    }
    // Checked, the speed starts where a chip's does after power-on: a host
    // must set its own.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, checked ? B9600 : B57600);
        ::cfsetospeed(&t, checked ? B9600 : B57600);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    out.master = master;
    out.slave = slave;
    out.name = name;
    return true;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

bool servePty(Line& line, const std::atomic<bool>& stop, const std::function<void(const std::string&)>& ready,
              std::string* why, bool endOnUnplug, PlugRequests* requests)
{
    const bool checked = line.inspect([](const Instrument& in) { return in.options().checkBaud; });
    SpeedCheck check;
    Control control(requests);
    // The hold on a terminal that went away, until the next one is made: so
    // the next one cannot get the same name.
    int previous = -1;
    bool ok = true;
    while (waitPresent(line, stop, control)) {
        Terminal t;
        if (!makeTerminal(checked, t, why)) {
            ok = false;
            break;
        }
        closeFd(previous);
        check.fd = checked ? t.slave : -1;
        line.setHostBaud(0);  // unchecked, a terminal carries bytes at any rate
        if (ready)
            ready(t.name);
        const Served served = pump(line, t.master, t.master, stop, false, endOnUnplug, check, control, why);
        // The other side hangs up, and the path goes away.
        closeFd(t.master);
        if (served == Served::Gone) {
            previous = t.slave;
            std::fprintf(stderr, "tessavo sim: unplugged: %s is gone\n", t.name.c_str());
            std::fflush(stderr);
            continue;
        }
        closeFd(t.slave);
        ok = served != Served::Failed;
        break;
    }
    closeFd(previous);
    if (ok && check.wrong > 0) {
        if (why != nullptr)
            *why = std::to_string(check.wrong) + (check.wrong == 1 ? " read" : " reads") +
                   " of frames at the wrong line speed, the first " + check.first;
        ok = false;
    }
    return ok;
}

bool serveStreams(Line& line, int in, int out, const std::atomic<bool>& stop, std::string* why)
{
    line.setHostBaud(0);
    SpeedCheck unchecked;
    Control none(nullptr);
    // The streams stay while the device is away; it answers again once back.
    while (waitPresent(line, stop, none)) {
        const Served served = pump(line, in, out, stop, true, false, unchecked, none, why);
        if (served != Served::Gone)
            return served != Served::Failed;
    }
    return true;
}

}  // namespace tessavo::sim
