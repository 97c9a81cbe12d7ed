// Builds database images record by record, the way the instrument lays them
// out: one 32-byte page per record, sibling chains linked by next/prev, owned
// through parent/child. Names are given in UTF-8 and stored in the
// instrument's character set. Used for the sample database and for the small
// images of the tests.
#pragma once

#include "codec/page_store.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tessavo::sim {

// UTF-8 text in the instrument's character set (ISO 8859-2 positions for the
// Czech and Slovak letters); characters it cannot hold become '?'.
std::string toInstrumentText(const std::string& utf8);

// The equipment timestamp bit field.
uint32_t packTimestamp(int year, int month, int day, int hour, int minute, int second);

// One slot of a measurement record.
struct Slot {
    uint8_t kind = 0;          // 1 to 15
    uint16_t raw = 0;          // raw value
    uint8_t scale = 0;         // 0: raw, 1: /10, 2: /100, 3: /1000
    uint8_t variant = 0;       // 0 to 3
    bool marked = false;       // exported with the special format code
    uint8_t crossSection = 0;  // kind 3 only: PE conductor, 1 to 7

    Slot(uint8_t k, uint16_t r, uint8_t s, uint8_t v = 0, bool m = false, uint8_t pe = 0)
        : kind(k), raw(r), scale(s), variant(v), marked(m), crossSection(pe)
    {
    }
    uint8_t flags() const;
};

struct Limits {
    float rp, rpe10a, du10a, risol, il, it;
};

class ImageBuilder {
public:
    static constexpr int kNone = 8191;

    // Each returns the page number of the new record.
    int technician(const std::string& name, int number);
    int sequence(int number, uint32_t measurementSet, const std::string& name);
    int customer(const std::string& name);
    int place(int owner, const std::string& name);
    int equipment(int owner, const std::string& name, uint32_t timestamp, int sequence = 255, uint8_t checks = 0);
    int measurement(int equipment, const std::vector<Slot>& slots);  // at most six slots
    int limits(int equipment, const Limits& limits);

    // A raw record: type and payload (offsets 8 to 31) as given, linked as a
    // child of `owner` (kNone: the top-level chain of customers).
    int raw(uint8_t type, int owner, const std::array<unsigned char, 24>& payload);

    PageStore pages() const;
    int count() const { return static_cast<int>(records_.size()); }

private:
    struct Record {
        std::array<unsigned char, 32> bytes;
        int next = kNone, prev = kNone, parent = kNone, child = kNone;
        int lastChild = kNone;
        bool holdsEquipment = false;  // a place: flag bit 0
    };
    int add(uint8_t type, int owner, int* chainTail);
    void name(int page, int offset, int maxChars, const std::string& utf8);

    std::vector<Record> records_;
    int lastCustomer_ = kNone;
    int lastSequence_ = kNone;
};

}  // namespace tessavo::sim
