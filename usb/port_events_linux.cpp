// The port events of Linux: the kernel's uevent netlink socket.
//
// Why the kernel's socket and not udev's (libudev's monitor): it needs no
// library and no daemon. A bare guest, a container or an initramfs-like
// system often runs no udev at all, and there udev's monitor hears nothing;
// the kernel sends its uevents regardless. Only the kernel's own messages
// are read (multicast group 1, sender port 0): udev's re-broadcasts go to
// another group and are never joined. Where the socket is refused (a
// sandbox without netlink, a network namespace the kernel sends nothing
// to) the watch simply polls.
#include "usb/port_events.h"

#include "usb/uevent.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessavo {
namespace {

// The kernel sends to this group; udev re-broadcasts on group 2.
constexpr unsigned kKernelGroup = 1;
// A uevent is at most a page and a little (the kernel's buffer is 2 KiB of
// fields); a longer message arrives truncated and only wakes.
constexpr size_t kMessageBytes = 8192;
// Room for a burst (a hub with several adapters plugged at once). The
// kernel caps it at net.core.rmem_max; what overflows still wakes (ENOBUFS).
constexpr int kReceiveBuffer = 1 << 20;

class UeventPortEvents final : public PortEvents {
public:
    UeventPortEvents(int socket, int wake) : socket_(socket), wake_(wake) {}
    ~UeventPortEvents() override
    {
        ::close(socket_);
        ::close(wake_);
    }

    bool wait(std::chrono::milliseconds timeout) override
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
            pollfd fds[2] = {{broken_ ? -1 : socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int n = ::poll(fds, 2, ms);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
                drain();  // what came meanwhile is taken; the next listing sees it anyway
                return false;
            }
            if ((fds[0].revents & (POLLIN | POLLERR)) != 0 && drain())
                return true;
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && !broken_) {
                // A socket that keeps failing would make every poll return
                // at once: it is heard no more, and the watch polls.
                broken_ = true;
                continue;
            }
            if (n == 0 || std::chrono::steady_clock::now() >= deadline)
                return false;
        }
    }

    void interrupt() override
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t r = ::write(wake_, &one, sizeof one);
    }

    std::vector<std::string> removedTtys() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> taken;
        taken.swap(removed_);
        return taken;
    }

private:
    // Reads every message waiting; true when one of them concerns ports (or
    // some were lost).
    bool drain()
    {
        bool concerns = false;
        for (;;) {
            char buffer[kMessageBytes];
            sockaddr_nl from{};
            iovec io{buffer, sizeof buffer};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(socket_, &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == ENOBUFS) {
                    concerns = true;  // events were lost: list again
                    continue;
                }
                return concerns;  // EAGAIN: all read
            }
            // Only the kernel's own word (port 0) counts.
            if (message.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
                continue;
            if ((message.msg_flags & MSG_TRUNC) != 0) {
                concerns = true;
                continue;
            }
            Uevent event;
            if (!parseUevent(buffer, static_cast<size_t>(n), event) || !ueventConcernsPorts(event))
                continue;
            concerns = true;
            const std::string tty = ueventRemovedTty(event);
            if (!tty.empty()) {
                std::lock_guard<std::mutex> guard(lock_);
                // Bounded: a watch that never asks keeps the latest few.
                if (removed_.size() >= 256)
                    removed_.erase(removed_.begin());
                removed_.push_back(tty);
            }
        }
    }

    const int socket_;
    const int wake_;
    bool broken_ = false;  // the waiting thread's own
    std::mutex lock_;
    std::vector<std::string> removed_;
};

}  // namespace

std::unique_ptr<PortEvents> openPortEvents(std::string* why)
{
    const auto fail = [why](const char* what) {
        if (why != nullptr)
            *why = std::string(what) + ": " + std::strerror(errno);
        return nullptr;
    };
    const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (s < 0)
        return fail("the kernel's uevent socket");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelGroup;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        auto none = fail("joining the kernel's uevents");
        ::close(s);
        return none;
    }
    const int size = kReceiveBuffer;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        auto none = fail("an eventfd");
        ::close(s);
        return none;
    }
    try {
        return std::make_unique<UeventPortEvents>(s, wake);
    } catch (...) {
        ::close(s);
        ::close(wake);
        if (why != nullptr)
            *why = "out of memory";
        return nullptr;
    }
}

}  // namespace tessavo
