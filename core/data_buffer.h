// The instance's data buffer: the bytes a download receives, the export buffer
// of an old-mode download, or the import buffer the host handed over.
//
// It holds either bytes of new[] (what the host handed over, the export
// buffer) or a zero-filled area from calloc (a download's). The second is
// what a download needs: its 2,100,000 bytes read as zeros until data frames
// fill them, yet only the pages the frames reach become resident, because a
// large calloc area comes from the system's zero pages without being written
// (glibc maps it fresh). Whoever reads the buffer sees the same bytes as with
// a value-initialised array.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace tessavo {

class DataBuffer {
public:
    DataBuffer() = default;
    DataBuffer(std::unique_ptr<unsigned char[]> bytes) noexcept : fromNew_(std::move(bytes)) {}
    DataBuffer& operator=(std::unique_ptr<unsigned char[]>&& bytes) noexcept
    {
        reset();
        fromNew_ = std::move(bytes);
        return *this;
    }

    // `size` zero bytes (at least one); throws std::bad_alloc.
    static DataBuffer zeroed(size_t size)
    {
        DataBuffer buffer;
        buffer.fromCalloc_.reset(static_cast<unsigned char*>(std::calloc(size > 0 ? size : 1, 1)));
        if (!buffer.fromCalloc_)
            throw std::bad_alloc();
        return buffer;
    }

    unsigned char* get() const noexcept { return fromNew_ ? fromNew_.get() : fromCalloc_.get(); }
    unsigned char& operator[](size_t i) const noexcept { return get()[i]; }
    explicit operator bool() const noexcept { return get() != nullptr; }
    void reset() noexcept
    {
        fromNew_.reset();
        fromCalloc_.reset();
    }

private:
    struct Free {
        void operator()(unsigned char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<unsigned char[]> fromNew_;
    std::unique_ptr<unsigned char, Free> fromCalloc_;
};

}  // namespace tessavo
