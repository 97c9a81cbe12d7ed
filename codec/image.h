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

// Unpacks the links of a page; false (and `links` untouched) for a page
// shorter than 8 bytes.
bool RozkodujSouradnice(const field_t* page, Souradnice& links);

namespace tessavo::image {

// Packs links and flags into the seven bytes at `out` (bytes 1 to 7 of a page).
void packLinks(const Souradnice& links, unsigned char out[7]);
// Unpacks seven link bytes.
Souradnice unpackLinks(const unsigned char bytes[7]);

}  // namespace tessavo::image
