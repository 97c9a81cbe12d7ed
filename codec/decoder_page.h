// One page as the decoder reads it. A page may be shorter than 32 bytes when
// its block was short: bytes past its end read as 0xFF (erased memory), and
// names end where the page ends. Nothing beyond the page is ever read.
#pragma once

#include "codec/page_store.h"

#include <cstdint>
#include <cstring>

namespace tessavo::decoder {

// The record type of a page; an empty page reads as erased (0xFF).
inline uint8_t typeOf(const field_t* page)
{
    return page != nullptr && page->data && page->length > 0 ? page->data[0] : 0xFF;
}

class PageBytes {
public:
    explicit PageBytes(const field_t* page)
    {
        length_ = page != nullptr && page->data && page->length > 0 ? page->length : 0;
        if (length_ >= 32) {
            std::memcpy(bytes_, page->data.get(), 32);
        } else {
            std::memset(bytes_, 0xFF, sizeof bytes_);
            if (length_ > 0)
                std::memcpy(bytes_, page->data.get(), static_cast<size_t>(length_));
        }
    }

    int length() const { return length_; }
    // Offsets 0 to 31.
    uint8_t at(int offset) const { return bytes_[offset]; }
    uint8_t type() const { return bytes_[0]; }
    uint16_t u16(int offset) const { return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8); }
    uint32_t u32(int offset) const
    {
        return static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
               static_cast<uint32_t>(bytes_[offset + 2]) << 16 | static_cast<uint32_t>(bytes_[offset + 3]) << 24;
    }
    float f32(int offset) const
    {
        const uint32_t bits = u32(offset);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // Copies the name that starts at `first` into `out`, each byte through
    // `convert`: it ends at a 0 byte, at the page's end or after `last`
    // (at most 31). Returns the number of bytes copied.
    template <typename Convert>
    int name(int first, int last, unsigned char* out, Convert convert) const
    {
        const int end = length_ <= last ? length_ : last + 1;
        int count = 0;
        for (int i = first; i < end; ++i) {
            const unsigned char c = bytes_[i];
            if (c == 0)
                break;
            out[count++] = convert(c);
        }
        return count;
    }

private:
    unsigned char bytes_[32];
    int length_;
};

}  // namespace tessavo::decoder
