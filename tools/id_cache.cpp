#include "tools/id_cache.h"

#include "tools/session.h"

#include "tessavo/communication.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tessavo::tool {
namespace {

// Version 1 files were written by tools that took one unanswered new
// identification for an old instrument: their entries are not trusted.
constexpr const char* kHeader = "tessavo old instruments 2";
constexpr const char* kFileName = "old-instruments";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kTemporarySuffix = ".tmp";
// How long a run waits for another to finish its change of the file (real
// time: the holder only reads and writes a few kilobytes).
constexpr auto kLockWait = std::chrono::seconds(5);
// A file larger than this is not ours (or not intact): it is ignored.
constexpr uintmax_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxFieldBytes = 256;  // escaped
constexpr int64_t kExpirySeconds = 30LL * 24 * 3600;
// A time stamp further ahead than this is not one the tool wrote.
constexpr int64_t kFutureSlackSeconds = 24 * 3600;

int64_t now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// A field as one word: "=" and the value with every byte outside letters,
// digits and ".-_" as %XX; so an empty value is "=" alone.
std::string escape(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "=";
    // Unsigned, because a negative char would make `c >> 4` a negative index into `hex` for bytes
    // from 0x80 up. "TX 5" becomes "=TX%205".
    for (unsigned char c : value) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// Takes just the capitals that escape() writes; a lower-case digit gives -1 and the word is
// refused.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reverses escape(). On failure `value` may hold the part decoded so far, so the caller has to
// discard it.
bool unescape(const std::string& word, std::string& value)
{
    if (word.empty() || word[0] != '=' || word.size() > kMaxFieldBytes)
        return false;
    value.clear();
    for (size_t i = 1; i < word.size(); ++i) {
        if (word[i] != '%') {
            value.push_back(word[i]);
            continue;
        }
        // Both digits must lie inside the word: in "=%4" the sign is at 1 and 1 + 2 reaches the
        // size 3, so it is refused.
        if (i + 2 >= word.size())
            return false;
        const int high = hexValue(word[i + 1]);
        const int low = hexValue(word[i + 2]);
        if (high < 0 || low < 0)
            return false;
        value.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool parseSeconds(const std::string& word, int64_t& seconds)
{
    // Eighteen digits fit in int64_t, so strtoll cannot overflow, and the digits-only test keeps
    // out signs and blanks.
    if (word.empty() || word.size() > 18 || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    seconds = std::strtoll(word.c_str(), nullptr, 10);
    return true;
}

// The lock of the file's changes, held while the object lives. On POSIX an
// advisory lock on a file of its own, which the system drops when a run
// dies; on Windows the lock file opened for this run alone.
class FileLock {
public:
    explicit FileLock(const fs::path& path)
    {
        const auto until = std::chrono::steady_clock::now() + kLockWait;
#if defined(_WIN32)
        for (;;) {
            handle_ = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION ||
                std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        held_ = handle_ != INVALID_HANDLE_VALUE;
#else
        // Never through a link, never blocking on a FIFO put in its place.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            return;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                break;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
#endif
    }
    ~FileLock()
    {
#if defined(_WIN32)
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
#else
        if (fd_ >= 0)
            ::close(fd_);
#endif
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return held_; }

private:
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

// Writes `text` to a file made afresh at `path`: whatever is there (a
// leftover of a run that died, a link) is removed first, and the file is
// created exclusively, never through a link.
bool writeFresh(const fs::path& path, const std::string& text)
{
    std::error_code error;
    fs::remove(path, error);  // a link goes, not what it points at
#if defined(_WIN32)
    const int fd = ::_wopen(path.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
#endif
    if (fd < 0)
        return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
#if defined(_WIN32)
        const int n = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
#endif
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
#if defined(_WIN32)
    ok = ::_close(fd) == 0 && ok;
#else
    ok = ::close(fd) == 0 && ok;
#endif
    if (!ok)
        fs::remove(path, error);
    return ok;
}

}  // namespace

fs::path OldInstruments::defaultFile()
{
    fs::path base;
#if defined(_WIN32)
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0')
        base = local;
#else
    // A relative XDG_CACHE_HOME is to be ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        base = fs::path(home) / ".cache";
#endif
    // An empty path turns the memory off: load() and remember() both return at once on it.
    if (base.empty())
        return {};
    return base / "tessavo" / kFileName;
}

OldInstruments::OldInstruments(fs::path file) : file_(std::move(file))
{
    load();
}

// An entry exactly 30 days old (2,592,000 seconds) no longer counts. One up to a day ahead does,
// which tolerates a clock set back a little. Expired entries are passed over here, not erased.
bool OldInstruments::isOld(const InstrumentKey& key) const
{
    const int64_t t = now();
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.key == key && e.seen <= t + kFutureSlackSeconds && t - e.seen < kExpirySeconds;
    });
}

void OldInstruments::remember(const InstrumentKey& key, bool old)
{
    if (file_.empty())
        return;
    // Nothing to forget as the file stood when this run read it: no lock,
    // no file made.
    if (!old && std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; }))
        return;
    std::error_code error;
    fs::create_directories(file_.parent_path(), error);
    // What other runs wrote since this one read the file is kept: the file
    // is read anew under the lock and changed by this one entry.
    const FileLock lock(file_.string() + kLockSuffix);
    if (!lock.held())
        return;
    load();
    const auto known = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (!old && known == entries_.end())
        return;  // nothing to forget: the file stays as it is
    entries_.erase(known, entries_.end());
    if (old)
        entries_.push_back({key, now()});
    // The newest are kept.
    if (entries_.size() > kMaxEntries)
        entries_.erase(entries_.begin(), entries_.end() - static_cast<long>(kMaxEntries));
    save();
}

void OldInstruments::load()
{
    entries_.clear();
    std::error_code error;
    if (file_.empty() || !fs::is_regular_file(file_, error))
        return;
    const uintmax_t size = fs::file_size(file_, error);
    if (error || size > kMaxFileBytes)
        return;
    std::ifstream in(file_, std::ios::binary);
    std::string text;
    text.resize(static_cast<size_t>(size));
    // A file that shrank since its size was taken fails this read and is ignored whole.
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
        return;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader)
        return;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string seen, name, version, serial, extra;
        Entry e;
        // A line needs exactly four words, so a fifth that can be read rejects it. Empty fields
        // still count as words because they are written as "=". A bad line is skipped and the rest
        // are kept.
        if (!(words >> seen >> name >> version >> serial) || (words >> extra) || !parseSeconds(seen, e.seen) ||
            !unescape(name, e.key.name) || !unescape(version, e.key.version) || !unescape(serial, e.key.serial))
            continue;
        // Of two lines with the same key the later one wins and takes the later place.
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& o) { return o.key == e.key; }),
                       entries_.end());
        entries_.push_back(e);
        if (entries_.size() > kMaxEntries)
            entries_.erase(entries_.begin());
    }
}

// Called with the lock held: the temporary file is this run's alone.
bool OldInstruments::save() const
{
    std::error_code error;
    const fs::path temporary = file_.string() + kTemporarySuffix;
    std::string text = std::string(kHeader) + '\n';
    for (const Entry& e : entries_)
        text += std::to_string(e.seen) + ' ' + escape(e.key.name) + ' ' + escape(e.key.version) + ' ' +
                escape(e.key.serial) + '\n';
    if (!writeFresh(temporary, text))
        return false;
    fs::rename(temporary, file_, error);
#if defined(_WIN32)
    // Where a rename does not replace a file: the old one goes first.
    if (error && fs::is_regular_file(file_, error)) {
        fs::remove(file_, error);
        fs::rename(temporary, file_, error);
    }
#endif
    if (error) {
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

bool identifyRemembering(OldInstruments* cache, bool useEntries)
{
    // An instrument that does not answer the old link may still answer the
    // new one, as before the cache.
    if (sendLink() == 0)
        return sendNewLink() != 0;
    const InstrumentKey key{libraryText(getLinkName), libraryText(getLinkVersion), libraryText(getLinkSerial)};
    const bool remembered = cache != nullptr && cache->isOld(key);
    if (remembered && useEntries)
        return true;
    bool answered = sendNewLink() != 0;
    // One silence may be one lost answer: only a second one in a row tells
    // an old instrument. An entry (two silences of an earlier session) is
    // the first of them for a session that asks all the same. (The
    // library's state is that of the last answer: the old one, unless the
    // second question was answered.)
    if (!answered && !remembered && interruptSignal() == 0)
        answered = sendNewLink() != 0;
    if (cache != nullptr && (answered || interruptSignal() == 0))
        cache->remember(key, !answered);
    return true;
}

}  // namespace tessavo::tool
