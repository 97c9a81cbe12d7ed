// The page store ("MemBuff"): the database image as 32-byte pages keyed by
// page number, in ascending order.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

// One page of the image. The bytes belong to the page store.
struct field_t {
    int length = 0;
    std::unique_ptr<unsigned char[]> data;

    field_t() = default;
    field_t(const unsigned char* bytes, int count)
        : length(count > 0 ? count : 0), data(std::make_unique<unsigned char[]>(length > 0 ? length : 1))
    {
        if (length > 0 && bytes != nullptr)
            std::memcpy(data.get(), bytes, static_cast<size_t>(length));
    }
};

using PageStore = std::map<int, field_t>;

namespace tessavo {

// Inserts a copy of the bytes under `number`. A page already present keeps its
// place and the new copy is dropped; the result tells whether it was stored.
inline bool insertPage(PageStore& store, int number, const unsigned char* bytes, int count)
{
    // One walk of the tree; the copy is made only when the place is free.
    return store.try_emplace(number, bytes, count).second;
}

}  // namespace tessavo
