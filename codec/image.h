// The instrument's database image: 32-byte pages, one record each, linked by
// 13-bit page numbers packed into bytes 1 to 7.
#pragma once

#include "codec/page_store.h"

#include <cstdint>

namespace tessavo::image {

constexpr int kPageSize = 32;
constexpr int kNoLink = 8191;      // a link that points nowhere
constexpr int kMaxPage = 8190;     // the highest page a link can name
constexpr int kPageCount = 8192;   // pages of a full image
constexpr int kBlockSize = 128;    // four pages travel as one block

enum RecordType : uint8_t {
    kPlace = 1,
    kEquipment = 2,
    kMeasurement = 3,
    kLimit = 6,
    kTechnician = 7,
    kSequence = 8,
    kPlaceWithEquipment = 11,  // encoder only: stored as kPlace with flag bit 0
};

// The missing value of measurements and limits.
constexpr float kMissing = -100000.0f;

}  // namespace tessavo::image

// The four links of a record and its flag nibble.
struct Souradnice {
    int next = tessavo::image::kNoLink;
    int prev = tessavo::image::kNoLink;
    int parent = tessavo::image::kNoLink;
    int child = tessavo::image::kNoLink;
    int flags = 0;
};

namespace tessavo::image {

// Packs links and flags into the seven bytes at `out` (bytes 1 to 7 of a page).
void packLinks(const Souradnice& links, unsigned char out[7]);

// Unpacks seven link bytes. Inline: the decoder unpacks every page it walks.
inline Souradnice unpackLinks(const unsigned char b[7])
{
    Souradnice s;
    s.next = b[0] << 5 | b[1] >> 3;
    s.prev = (b[1] & 7) << 10 | b[2] << 2 | b[3] >> 6;
    s.parent = (b[3] & 0x3F) << 7 | b[4] >> 1;
    s.child = (b[4] & 1) << 12 | b[5] << 4 | b[6] >> 4;
    s.flags = b[6] & 0x0F;
    return s;
}

}  // namespace tessavo::image

// Unpacks the links of a page; false (and `links` untouched) for a page
// shorter than 8 bytes.
inline bool RozkodujSouradnice(const field_t* page, Souradnice& links)
{
    if (page == nullptr || page->length < 8 || !page->data)
        return false;
    links = tessavo::image::unpackLinks(page->data.get() + 1);
    return true;
}
