/*
 * Loads the instrument's pages from disk and writes them back, either as a text listing or as a
 * dense image in which a page's position gives its number. Reading goes through a check that the
 * path is a regular file and through a size cap, and then the bytes are split into pages. Writing
 * turns the pages into one byte vector and passes it to OutputFile, whose calls must run create,
 * write, commit. The new content gathers in a temporary file beside the target and takes the
 * target's name at commit. Failures return false, with the reason in the caller's string if there
 * is one.
 */
#include "codec/image_files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace tessavo::codec {
namespace {

namespace fs = std::filesystem;

constexpr int kPage = 32;
// Page numbers run from 0 to 8191; both the listing parser and the dense writer hold to this
// range.
constexpr int kMaxPages = 8192;

// Gives -1 for a character that is no hex digit; the caller must test for it before shifting.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Returns false in every case, so a caller can report and leave in one statement. A null `why`
// drops the text.
bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

std::string tooLarge(const std::string& path, size_t maxBytes)
{
    return path + " is larger than " + std::to_string(maxBytes) + " bytes, the most a file of its kind holds";
}

// Opens `path` for reading if it is a regular file, without blocking on a
// FIFO and without reading a byte of anything else. The size the file
// reports goes to `size`.
std::FILE* openRegular(const std::string& path, long long& size, std::string* why)
{
    // The cast gives the lambda the return type FILE*, so each refusal can be returned directly as
    // the null result.
    const auto refuse = [&](const std::string& text) {
        fail(why, text);
        return static_cast<std::FILE*>(nullptr);
    };
#if defined(_WIN32)
    struct _stat64 st {};
    if (_stat64(path.c_str(), &st) != 0)
        return refuse("cannot open " + path + ": " + std::strerror(errno));
    if ((st.st_mode & _S_IFMT) == _S_IFDIR)
        return refuse(path + " is a directory, not a file");
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return refuse(path + " is not a regular file");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return refuse("cannot open " + path + ": " + std::strerror(errno));
    size = st.st_size;
    return file;
#else
    // The name is looked at first, so that no device is even opened; the
    // descriptor is looked at again, in case the name changed in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return refuse("cannot open " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return refuse(path + " is a directory, not a file");
    if (!S_ISREG(st.st_mode))
        return refuse(path + " is not a regular file (a device, a FIFO or a socket)");
    // O_NONBLOCK keeps the open from waiting for a writer should the name have become a FIFO since
    // the check above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refuse("cannot open " + path + ": " + std::strerror(errno));
    // This refills `st` from the descriptor, so the size reported below belongs to the file really
    // opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(path + " is not a regular file");
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
    // by hand.
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return refuse("cannot open " + path + ": " + std::strerror(errno));
    }
    size = static_cast<long long>(st.st_size);
    return file;
#endif
}

// Reads at most `maxBytes`; one byte more means the file is too large,
// whatever its size said.
bool readCapped(const std::string& path, std::vector<unsigned char>& bytes, size_t maxBytes, size_t multiple,
                std::string* why)
{
    bytes.clear();
    long long size = 0;
    std::FILE* file = openRegular(path, size, why);
    if (file == nullptr)
        return false;
    const auto close = [file] { std::fclose(file); };
    // Tested before the resize below, so an oversized file costs no memory.
    if (size > static_cast<long long>(maxBytes)) {
        close();
        return fail(why, tooLarge(path, maxBytes));
    }
    // A multiple of 1 switches the test off. With 32, a file of 100 bytes leaves 4 over and is
    // refused.
    if (multiple > 1 && size % static_cast<long long>(multiple) != 0) {
        close();
        return fail(why, path + ": size " + std::to_string(size) + " is not a multiple of " + std::to_string(multiple));
    }
    // The size found is read straight into the bytes; a file that has grown
    // since is read on a chunk at a time, up to the cap.
    bytes.resize(static_cast<size_t>(size));
    const size_t first = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    bytes.resize(first);
    unsigned char chunk[4096];
    // A short first read means end of file or an error, and the loop is skipped. A file that
    // reports size 0 still enters it, since 0 equals 0, and whatever it yields is read.
    for (bool more = first == static_cast<size_t>(size); more;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n > 0) {
            // Tested before the insert, so the vector stays within the cap.
            if (bytes.size() + n > maxBytes) {
                close();
                bytes.clear();
                return fail(why, tooLarge(path, maxBytes));
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        more = n == sizeof chunk;
    }
    // The error state must be fetched while the stream is still open.
    const bool bad = std::ferror(file) != 0;
    close();
    if (bad) {
        bytes.clear();
        return fail(why, "cannot read " + path);
    }
    // Repeated on the bytes really read, because the file may have changed length since its size
    // was taken.
    if (multiple > 1 && bytes.size() % multiple != 0)
        return fail(why, path + ": size " + std::to_string(bytes.size()) + " is not a multiple of " +
                             std::to_string(multiple));
    return true;
}

// Pages are stored line by line, so a bad line leaves the earlier ones in `pages`; readImageFile
// clears them.
bool parseListing(const std::string& path, const std::vector<unsigned char>& text, PageStore& pages,
                  std::string* why)
{
    size_t at = 0;
    int lineNumber = 0;
    int previous = -1;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && text[end] != '\n')
            ++end;
        std::string line(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(end));
        // For a last line without a newline this lands one past the end, which ends the loop.
        at = end + 1;
        // Counted before blank lines are skipped, so messages give the line number an editor
        // shows.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        // At most five digits may precede the space, so the number stays below 100000 and cannot
        // overflow the int.
        const size_t space = line.find(' ');
        if (space == std::string::npos || space == 0 || space > 5)
            return fail(why, where + "expected a page number, a space and 64 hex digits");
        int number = 0;
        for (size_t i = 0; i < space; ++i) {
            if (line[i] < '0' || line[i] > '9')
                return fail(why, where + "bad page number");
            number = number * 10 + (line[i] - '0');
        }
        if (number >= kMaxPages)
            return fail(why, where + "page number " + std::to_string(number) + " is above 8191");
        // Starting from -1 lets page 0 through. Equal numbers are refused too, so no page is given
        // twice.
        if (number <= previous)
            return fail(why, where + "page numbers must ascend");
        const std::string hex = line.substr(space + 1);
        // All that follows the first space counts, so a second or trailing space fails here.
        if (hex.size() != 2 * kPage)
            return fail(why, where + "a page needs exactly 64 hex digits");
        unsigned char bytes[kPage];
        for (int i = 0; i < kPage; ++i) {
            const int hi = hexValue(hex[2 * i]);
            const int lo = hexValue(hex[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return fail(why, where + "bad hex digit");
            // For the digits "a9" this gives 10 << 4 | 9, which is 169.
            bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        }
        pages.emplace(number, field_t(bytes, kPage));
        previous = number;
    }
    return true;
}

// Sets apart the temporary names made within one process; the process id sets apart those of
// different processes.
std::atomic<unsigned> temporaryCount{0};

int processId()
{
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

}  // namespace

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The length test must come first, or the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool readBinaryFile(const std::string& path, std::vector<unsigned char>& bytes, std::string* why, size_t maxBytes)
{
    return readCapped(path, bytes, maxBytes, 1, why);
}

bool writeBinaryFile(const std::string& path, const unsigned char* bytes, size_t count, std::string* why)
{
    OutputFile out;
    // Each step runs only if the one before succeeded. After a failure the destructor of `out`
    // removes the temporary file.
    return out.create(path, why) && out.write(bytes, count, why) && out.commit(why);
}

// The file name alone decides the format, not the content. On failure `pages` is left empty.
bool readImageFile(const std::string& path, PageStore& pages, std::string* why)
{
    pages.clear();
    std::vector<unsigned char> bytes;
    if (endsWith(path, ".pages")) {
        if (!readCapped(path, bytes, kMaxListingBytes, 1, why))
            return false;
        if (!parseListing(path, bytes, pages, why)) {
            pages.clear();
            return false;
        }
        return true;
    }
    if (!readCapped(path, bytes, kMaxDenseImageBytes, kPage, why))
        return false;
    // Page n lies at byte n * 32, so page 3 is bytes 96 to 127.
    for (size_t n = 0; n < bytes.size() / kPage; ++n)
        pages.emplace(static_cast<int>(n), field_t(bytes.data() + n * kPage, kPage));
    return true;
}

std::vector<unsigned char> listingBytes(const PageStore& pages)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto& [number, page] : pages) {
        out += std::to_string(number);
        out += ' ';
        for (int i = 0; i < kPage; ++i) {
            // A page shorter than 32 bytes is filled up with 0xFF, so each line has the 64 digits
            // parseListing demands.
            const unsigned char b = i < page.length ? page.data[i] : 0xFF;
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        out += '\n';
    }
    return std::vector<unsigned char>(out.begin(), out.end());
}

// The result ends with the highest page in range, and gaps are filled with 0xFF. Pages 0 and 2
// alone give 96 bytes, with bytes 32 to 63 all 0xFF; read back, that gap becomes a page of its
// own.
std::vector<unsigned char> denseBytes(const PageStore& pages)
{
    int count = 0;
    // Walking from the back finds the highest number first, passing over those outside the range.
    // With none in range the count stays 0 and the result is empty.
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
        if (it->first >= 0 && it->first < kMaxPages) {
            count = it->first + 1;
            break;
        }
    }
    std::vector<unsigned char> dense(static_cast<size_t>(count) * kPage, 0xFF);
    for (const auto& [number, page] : pages) {
        if (number < 0 || number >= count)
            continue;
        const int n = page.length < kPage ? page.length : kPage;
        if (n > 0)
            std::memcpy(dense.data() + static_cast<size_t>(number) * kPage, page.data.get(), static_cast<size_t>(n));
    }
    return dense;
}

// Uses the same suffix test as readImageFile, so a file is read back in the format it was written
// in.
bool writeImageFile(const std::string& path, const PageStore& pages, std::string* why)
{
    const std::vector<unsigned char> bytes = endsWith(path, ".pages") ? listingBytes(pages) : denseBytes(pages);
    return writeBinaryFile(path, bytes.data(), bytes.size(), why);
}

// ---- OutputFile ---------------------------------------------------------------

OutputFile::~OutputFile()
{
    // Drops whatever was not committed; after a successful commit there is nothing left to drop.
    discard();
}

bool OutputFile::create(const std::string& path, std::string* why)
{
    // An object used again first gives up its unfinished file.
    discard();
    path_ = path;
    if (path.empty())
        return fail(why, "an output file needs a name");
    std::error_code ec;
    target_ = path;
    // A link stays a link: its target is replaced.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path real = fs::canonical(path, ec);
        if (!ec)
            target_ = real.string();
    }
    const fs::file_status status = fs::status(target_, ec);
    const bool exists = fs::exists(status);
    if (exists && fs::is_directory(status))
        return fail(why, path + " is a directory");
    // The rename in commit would otherwise put a plain file in the place of a device or FIFO.
    if (exists && !fs::is_regular_file(status))
        return fail(why, path + " exists and is not a regular file; it is not replaced");

    const fs::path target(target_);
    // The temporary file shares the target's folder because a rename does not work across file
    // systems. For "out/a.img", process 41 and count 0 it is "out/.a.img.partial-41-0".
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name = ".";
    name += target.filename().string();
    name += ".partial-";
    name += std::to_string(processId());
    name += '-';
    name += std::to_string(temporaryCount.fetch_add(1));
    temporary_ = (folder / name).string();
#if defined(_WIN32)
    const int fd = _open(temporary_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL makes the open fail if the name is already taken, so no existing file is truncated.
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        // Nothing was created here, so the name is forgotten; otherwise discard would delete a
        // file that belongs to someone else.
        temporary_.clear();
        return fail(why, "cannot create " + path + ": " + reason);
    }
#if !defined(_WIN32)
    // A replaced file keeps its permissions.
    struct stat st {};
    if (exists && ::stat(target_.c_str(), &st) == 0)
        (void)::fchmod(fd, st.st_mode & 07777);
    file_ = ::fdopen(fd, "wb");
#else
    file_ = _fdopen(fd, "wb");
#endif
    if (file_ == nullptr) {
        // Saved first, because closing the descriptor and discarding may change errno.
        const std::string reason = std::strerror(errno);
#if defined(_WIN32)
        _close(fd);
#else
        ::close(fd);
#endif
        discard();
        return fail(why, "cannot create " + path + ": " + reason);
    }
    return true;
}

bool OutputFile::write(const unsigned char* bytes, size_t count, std::string* why)
{
    if (file_ == nullptr)
        return fail(why, "cannot write " + path_ + ": not open");
    // Buffered data may still fail to reach the disk later, so success is settled only by commit.
    if (count > 0 && std::fwrite(bytes, 1, count, file_) != count)
        return fail(why, "cannot write " + path_ + ": " + std::strerror(errno));
    return true;
}

bool OutputFile::commit(std::string* why)
{
    if (file_ == nullptr)
        return fail(why, "cannot write " + path_ + ": not open");
    bool ok = std::fflush(file_) == 0;
#if !defined(_WIN32)
    // The data is forced to disk before the rename, so that a crash does not leave the target's
    // name on incomplete content.
    ok = ok && ::fsync(::fileno(file_)) == 0;
#endif
    const std::string reason = ok ? std::string() : std::strerror(errno);
    // fclose stands first so that it runs even after an earlier failure. If it alone fails,
    // `reason` is empty and the message goes without one.
    ok = std::fclose(file_) == 0 && ok;
    // Cleared before discard can run, which would otherwise close the stream a second time.
    file_ = nullptr;
    if (!ok) {
        discard();
        return fail(why, "cannot write " + path_ + (reason.empty() ? std::string() : ": " + reason));
    }
    std::error_code ec;
    // Until this step the target keeps its old content.
    fs::rename(temporary_, target_, ec);
    if (ec) {
        discard();
        return fail(why, "cannot replace " + path_ + ": " + ec.message());
    }
    temporary_.clear();
    return true;
}

// May be called repeatedly, as both members are reset. The stream is closed before the removal,
// since Windows refuses to delete a file that is open this way.
void OutputFile::discard()
{
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal, which matters
        // because the destructor comes through here.
        fs::remove(temporary_, ec);
        temporary_.clear();
    }
}

}  // namespace tessavo::codec
