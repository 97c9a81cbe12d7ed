#include "tools/output.h"

#include "tools/command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessavo::tool {
namespace {

namespace fs = std::filesystem;

// The process id in a temporary twin's name ".NAME.partial-PID-N", or -1.
long pidOfTwin(const std::string& name)
{
    static const std::string mark = ".partial-";
    if (name.size() < 2 || name[0] != '.')
        return -1;
    const size_t at = name.rfind(mark);
    if (at == std::string::npos || at < 2)
        return -1;
    const std::string rest = name.substr(at + mark.size());
    const size_t dash = rest.find('-');
    const auto digits = [](const std::string& t) {
        return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dash == std::string::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)))
        return -1;
    return std::strtol(rest.c_str(), nullptr, 10);
}

// What a twin holds from its making until the data goes in: the mark by
// which a later run knows the file for one of the tool's (a file of the
// user's that only has such a name does not hold it). The data replaces it
// at the end, just before the twin is renamed into place.
std::string markOf(const std::string& twinName)
{
    return "tessavo: temporary file " + twinName + ", removed or renamed into place when its run ends\n";
}

// Puts `text` in place of what the twin holds (never through a link).
bool rewriteTwin(const std::string& path, const std::string& text)
{
#if defined(_WIN32)
    const int fd = ::_open(path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
#endif
    if (fd < 0)
        return false;
#if defined(_WIN32)
    bool ok = text.empty() || ::_write(fd, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size());
    ok = ::_close(fd) == 0 && ok;
#else
    bool ok = text.empty() || ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
#endif
    return ok;
}

// True when the open file `fd` holds exactly the mark of a twin of this name.
bool holdsMark(int fd, const std::string& twinName)
{
    const std::string mark = markOf(twinName);
    std::string held(mark.size() + 1, '\0');
    size_t got = 0;
    for (;;) {
#if defined(_WIN32)
        const int n = ::_read(fd, held.data() + got, static_cast<unsigned>(held.size() - got));
#else
        const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == held.size())
            break;
    }
    return got == mark.size() && held.compare(0, got, mark) == 0;
}

long ownPid()
{
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<long>(::getpid());
#endif
}

// Only a process that certainly no longer exists counts as gone: one we may
// not signal, or cannot ask about, is alive.
bool processGone(long pid)
{
#if defined(_WIN32)
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
        const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        ::CloseHandle(process);
        return ended;
    }
    return ::GetLastError() == ERROR_INVALID_PARAMETER;
#else
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// Removes one leftover twin when it holds the tool's mark and no one still
// holds it: a run in another process namespace has a pid we cannot see, but
// it holds its twin locked. (On Windows a file that is open cannot be
// removed.)
bool removeTwin(const fs::path& path)
{
    const std::string name = path.filename().string();
#if defined(_WIN32)
    const int fd = ::_open(path.string().c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        return false;
    const bool ours = holdsMark(fd, name);
    ::_close(fd);
    std::error_code ec;
    return ours && fs::remove(path, ec) && !ec;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool removed = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && holdsMark(fd, name)) {
        // Still the file that was examined, not one put there meanwhile.
        struct stat now {};
        removed = ::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
                  ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
#endif
}

}  // namespace

std::vector<std::string> removeLeftovers(const std::string& folder, const std::string& keep)
{
    std::vector<std::string> removed;
    std::error_code ec;
    const fs::path keepName = fs::path(keep).filename();
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long pid = pidOfTwin(name);
        if (pid <= 0 || pid == ownPid() || it->path().filename() == keepName)
            continue;
        std::error_code statError;
        if (!fs::is_regular_file(it->symlink_status(statError)) || statError || !processGone(pid))
            continue;
        if (removeTwin(it->path()))
            removed.push_back(name);
    }
    return removed;
}

bool standardOutputClosed()
{
#if defined(_WIN32)
    return false;
#else
    pollfd p{1, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
#endif
}

Output::~Output()
{
    release();
}

void Output::release()
{
#if !defined(_WIN32)
    if (lock_ >= 0)
        ::close(lock_);
#endif
    lock_ = -1;
}

bool Output::open(const std::string& name, std::string* why)
{
    name_ = name;
    stdout_ = name == "-";
    if (stdout_) {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        return true;
    }
    if (!file_.create(name, why))
        return false;
    const std::string twin = file_.temporaryPath();
    // Marked as the tool's before anything else; a twin that cannot be
    // marked is written all the same (a leftover of it stays, unproven).
    marked_ = rewriteTwin(twin, markOf(fs::path(twin).filename().string()));
#if !defined(_WIN32)
    // Our twin is locked while it is ours, so no other run takes it for a leftover.
    lock_ = ::open(twin.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0)
        release();
#endif
    const fs::path folder = fs::path(twin).parent_path();
    for (const std::string& gone : removeLeftovers(folder.string(), twin))
        printNote("removed " + (folder / gone).string() +
                  ", the temporary file of an earlier run that was killed before its end");
    return true;
}

bool Output::commit(const unsigned char* bytes, size_t count, std::string* why)
{
    if (!stdout_) {
        // The mark goes; the data takes its place from the start.
        if (marked_ && !rewriteTwin(file_.temporaryPath(), std::string())) {
            if (why != nullptr)
                *why = "cannot write " + name_ + ": " + std::strerror(errno);
            discard();
            return false;
        }
        const bool ok = file_.write(bytes, count, why) && file_.commit(why);
        release();
        return ok;
    }
    if ((count > 0 && std::fwrite(bytes, 1, count, stdout) != count) ||
        std::fflush(stdout) != 0) {
        // A reader that has seen enough: the tool ends quietly (see main).
        if (errno == EPIPE && !transferNoted())
            return true;
        if (why != nullptr)
            *why = std::string("cannot write to standard output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void Output::discard()
{
    file_.discard();
    release();
}

}  // namespace tessavo::tool
