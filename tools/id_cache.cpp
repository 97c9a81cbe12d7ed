/*
 * Keeps a short list of instruments in memory and mirrors it in a text file, so that
 * identifyRemembering can skip the second link for those found silent before. The constructor
 * loads the list once; isOld then answers from memory, and remember changes the list and has save
 * rewrite the whole file. The file is a header line followed by one line per entry: the time, then
 * name, version and serial, each escaped into one word. Entries run from the least to the most
 * recently remembered, and both load and remember rely on that order when they drop from the
 * front.
 */
#include "tools/id_cache.h"

#include "tools/session.h"

#include "tessavo/communication.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tessavo::tool {
namespace {

constexpr const char* kHeader = "tessavo old instruments 1";
constexpr const char* kFileName = "old-instruments";
// A file larger than this is not ours (or not intact): it is ignored.
constexpr uintmax_t kMaxFileBytes = 64 * 1024;
constexpr size_t kMaxEntries = 64;
// Includes the leading "=", so 255 characters remain: enough for 85 bytes if each one becomes %XX.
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
    // When nothing matches, remove_if moves nothing, so the early return leaves the list intact.
    // Otherwise the erase has to follow, since the tail holds leftovers.
    const auto known = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (!old && known == entries_.end())
        return;  // nothing to forget: the file stays as it is
    // The former entry goes even when a new one follows: the instrument then appears once, at the
    // newest end, with a fresh time.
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

void OldInstruments::save() const
{
    // With the process id this gives every save its own temporary name, across threads as well as
    // processes.
    static std::atomic<unsigned> serial{0};
    std::error_code error;
    // A failure here needs no test: the temporary file then cannot be opened, and the stream check
    // below ends the save.
    fs::create_directories(file_.parent_path(), error);
    const fs::path temporary =
        file_.string() + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << kHeader << '\n';
        for (const Entry& e : entries_)
            out << e.seen << ' ' << escape(e.key.name) << ' ' << escape(e.key.version) << ' '
                << escape(e.key.serial) << '\n';
        // Closing flushes the last bytes, so a full disk shows in the test that follows, before
        // the old file is touched.
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            return;
        }
    }
    fs::rename(temporary, file_, error);
#if defined(_WIN32)
    // Where a rename does not replace a file: the old one goes first.
    if (error && fs::is_regular_file(file_, error)) {
        fs::remove(file_, error);
        fs::rename(temporary, file_, error);
    }
#endif
    if (error)
        fs::remove(temporary, error);
}

bool identifyRemembering(OldInstruments* cache, bool useEntries)
{
    // An instrument that does not answer the old link may still answer the
    // new one, as before the cache.
    if (sendLink() == 0)
        return sendNewLink() != 0;
    // Read before the new link is sent, so the key is made from the old link's answer.
    const InstrumentKey key{libraryText(getLinkName), libraryText(getLinkVersion), libraryText(getLinkSerial)};
    // Leaves the entry's time as it is, so the 30 days run from the last silence observed and the
    // new link is then tried again.
    if (cache != nullptr && useEntries && cache->isOld(key))
        return true;
    const bool answered = sendNewLink() != 0;
    // An answer counts even if the user interrupted, but silence does not, because a wait cut
    // short proves nothing. This learning also happens when `useEntries` is false.
    if (cache != nullptr && (answered || interruptSignal() == 0))
        cache->remember(key, !answered);
    return true;
}

}  // namespace tessavo::tool
