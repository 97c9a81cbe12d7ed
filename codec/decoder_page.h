// Reading the payload of one page for the decoder. A page may be shorter than
// 32 bytes when its block was short; bytes past its end read as 0xFF (erased
// memory) and names end where the page ends.
#pragma once

#include "protocol/page_store.h"

#include <cstdint>
#include <cstring>

namespace tessavo::decoder {

inline int pageLength(const field_t* page)
{
    return page != nullptr && page->data ? page->length : 0;
}

inline uint8_t byteAt(const field_t* page, int offset)
{
    return offset >= 0 && offset < pageLength(page) ? page->data[offset] : 0xFF;
}

inline uint8_t pageType(const field_t* page)
{
    return byteAt(page, 0);
}

inline uint32_t u32At(const field_t* page, int offset)
{
    return static_cast<uint32_t>(byteAt(page, offset)) | static_cast<uint32_t>(byteAt(page, offset + 1)) << 8 |
           static_cast<uint32_t>(byteAt(page, offset + 2)) << 16 |
           static_cast<uint32_t>(byteAt(page, offset + 3)) << 24;
}

inline uint16_t u16At(const field_t* page, int offset)
{
    return static_cast<uint16_t>(byteAt(page, offset) | byteAt(page, offset + 1) << 8);
}

inline float floatAt(const field_t* page, int offset)
{
    const uint32_t bits = u32At(page, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Copies the name that starts at `first` into `out`, each byte through
// `convert`: it ends at a 0 byte, at the page's end or after `last`. Returns
// the number of bytes copied (at most last - first + 1).
template <typename Convert>
int readName(const field_t* page, int first, int last, unsigned char* out, Convert convert)
{
    const int end = pageLength(page) <= last ? pageLength(page) : last + 1;
    int count = 0;
    for (int i = first; i < end; ++i) {
        const unsigned char c = page->data[i];
        if (c == 0)
            break;
        out[count++] = convert(c);
    }
    return count;
}

}  // namespace tessavo::decoder
