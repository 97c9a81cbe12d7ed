// Pseudo-terminals and file descriptors on POSIX systems.
#include "sim/serve.h"

#include <cerrno>
#include <chrono>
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

// Moves bytes both ways between `in`/`out` and the line until `stop`.
// `endOnEof`: an ended input ends the service (a pipe); otherwise an input
// that has no writer yet (a terminal nobody opened) is waited out.
bool pump(Line& line, int in, int out, const std::atomic<bool>& stop, bool endOnEof, std::string* why)
{
    Pipe wake;
    if (!wake.ok())
        return fail(why, "cannot make a pipe");
    line.setNotify([&wake] { wake.poke(); });
    const int session = line.open();
    if (session == 0) {
        line.setNotify({});
        if (why != nullptr)
            *why = "the emulated instrument is in use";
        return false;
    }
    unsigned char buffer[4096];
    bool ok = true;
    while (!stop.load()) {
        pollfd fds[2] = {{in, POLLIN, 0}, {wake.readEnd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) {
            ok = fail(why, "poll");
            break;
        }
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n > 0) {
                line.write(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (endOnEof)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nobody on the other end
            }
        }
        if (fds[1].revents != 0)
            wake.drain();
        bool first = true;
        while (line.queued() > 0) {
            // A piece the instrument delivers on its own goes out on its
            // own, a little later, as it would on a real line.
            if (!first)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            first = false;
            const size_t n = line.read(buffer, sizeof buffer);
            if (n == 0)
                break;
            if (!writeAll(out, buffer, n)) {
                ok = fail(why, "write");
                break;
            }
        }
        if (!ok)
            break;
    }
    line.setNotify({});
    line.close(session);
    return ok;
}

}  // namespace

bool servePty(Line& line, const std::atomic<bool>& stop, const std::function<void(const std::string&)>& ready,
              std::string* why)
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
    // Our own hold on the terminal: its settings stay raw and the line stays
    // up while programs open and close it.
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        ::close(master);
        return fail(why, std::string("cannot open ") + name);
    }
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B57600);
        ::cfsetospeed(&t, B57600);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    line.setHostBaud(0);  // a terminal carries bytes at any rate
    if (ready)
        ready(name);
    const bool ok = pump(line, master, master, stop, false, why);
    ::close(slave);
    ::close(master);
    return ok;
}

bool serveStreams(Line& line, int in, int out, const std::atomic<bool>& stop, std::string* why)
{
    line.setHostBaud(0);
    return pump(line, in, out, stop, true, why);
}

}  // namespace tessavo::sim
