// The instance's data buffer: the bytes a download receives, the export buffer
// of an old-mode download, or the import buffer the host handed over.
//
// It holds bytes of new[] (what the host handed over, the export buffer), a
// vector's storage taken over whole (an import buffer the tool read from a
// file, which is then not held twice) or a zero-filled area from calloc (a
// download's). The last is what a download needs: its 2,100,000 bytes read
// as zeros until data frames fill them, yet only the pages the frames reach
// become resident, because a large calloc area comes from the system's zero
// pages without being written (glibc maps it fresh). Whoever reads the buffer
// sees the same bytes as with a value-initialised array.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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
    // Takes over the storage of `bytes`, which must hold at least one byte
    // (an empty vector has no storage to point at); `bytes` is left empty.
    static DataBuffer adopting(std::vector<unsigned char>&& bytes) noexcept
    {
        DataBuffer buffer;
        buffer.fromVector_ = std::move(bytes);
        return buffer;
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

    unsigned char* get() const noexcept
    {
        if (fromNew_)
            return fromNew_.get();
        if (!fromVector_.empty())
            return const_cast<unsigned char*>(fromVector_.data());
        return fromCalloc_.get();
    }
    unsigned char& operator[](size_t i) const noexcept { return get()[i]; }
    explicit operator bool() const noexcept { return get() != nullptr; }
    void reset() noexcept
    {
        fromNew_.reset();
        std::vector<unsigned char>().swap(fromVector_);
        fromCalloc_.reset();
    }

private:
    struct Free {
        void operator()(unsigned char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<unsigned char[]> fromNew_;
    std::vector<unsigned char> fromVector_;
    std::unique_ptr<unsigned char, Free> fromCalloc_;
};

}  // namespace tessavo
