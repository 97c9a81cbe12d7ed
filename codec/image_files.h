// Database image files: dense `.img` (every page, 32 bytes each) and the
// `.pages` listing (one line per present page: number, space, 64 hex digits),
// and the plain binary files of export and import buffers.
//
// Every reader takes regular files only (a directory, a device or a FIFO is
// refused before a byte is read, and a FIFO without a writer never blocks the
// open) and holds each kind to a size cap: checked against the file's size
// before reading and enforced while reading, so a file that grows or lies
// about its size cannot make the reader take more.
//
// Writers never leave a partial file: they write a temporary file beside the
// target and rename it into place once everything is written.
#pragma once

#include "codec/page_store.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tessavo::codec {

// A dense image holds at most 8192 pages of 32 bytes.
constexpr size_t kMaxDenseImageBytes = 8192 * 32;
// A listing holds at most 8192 lines: up to five digits, a space, 64 hex
// digits and a CR LF.
constexpr size_t kMaxListingBytes = 8192 * (5 + 1 + 64 + 2);
// Export and import buffers: the library's data buffer.
constexpr size_t kMaxBufferBytes = 2100000;

bool endsWith(const std::string& text, const std::string& suffix);

// Reads either form, chosen by the file name's ending. False with `why` set
// when the file cannot be read or is malformed.
bool readImageFile(const std::string& path, PageStore& pages, std::string* why);

// Writes the `.pages` form when the name ends in ".pages", the dense form
// otherwise (absent pages as 0xFF, up to the highest present page).
bool writeImageFile(const std::string& path, const PageStore& pages, std::string* why);
// The two forms as bytes.
std::vector<unsigned char> listingBytes(const PageStore& pages);
std::vector<unsigned char> denseBytes(const PageStore& pages);

// Reads a regular file of at most `maxBytes` bytes.
bool readBinaryFile(const std::string& path, std::vector<unsigned char>& bytes, std::string* why,
                    size_t maxBytes = kMaxBufferBytes);
bool writeBinaryFile(const std::string& path, const unsigned char* bytes, size_t count, std::string* why);

// A file that appears whole or not at all. `create` makes the temporary file
// at once, so a target that cannot be written is known before any work is
// done; `commit` renames it over the target; the destructor (or `discard`)
// removes it when it was not committed.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with `why` set when the target is a directory or another
    // non-regular file, or when its folder does not take a new file.
    bool create(const std::string& path, std::string* why);
    bool write(const unsigned char* bytes, size_t count, std::string* why);
    bool commit(std::string* why);
    void discard();

    const std::string& path() const { return path_; }
    // The temporary twin while the file is being written, else empty.
    const std::string& temporaryPath() const { return temporary_; }

private:
    std::string path_;     // as given, for messages
    std::string target_;   // the file that is replaced (a link's target)
    std::string temporary_;
    std::FILE* file_ = nullptr;
};

}  // namespace tessavo::codec
