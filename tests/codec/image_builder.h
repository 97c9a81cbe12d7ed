// Hand-built database images for the codec tests, the decoder's benchmark and
// its fuzz seeds. Records start as erased memory (0xFF) with no links.
#pragma once

#include "codec/image.h"
#include "codec/page_store.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tessavo::testing {

// One slot of a measurement record.
struct Slot {
    uint16_t raw;
    uint8_t flags;
    uint8_t kind;
};

// Timestamp bit field of an equipment record.
constexpr uint32_t stamp(int year, int month, int day, int hour, int minute, int second)
{
    return static_cast<uint32_t>(second) | static_cast<uint32_t>(minute) << 6 |
           static_cast<uint32_t>(hour) << 12 | static_cast<uint32_t>(day) << 17 |
           static_cast<uint32_t>(month) << 22 | static_cast<uint32_t>(year - 2000) << 26;
}

class ImageBuilder {
public:
    using Page = std::array<unsigned char, 32>;

    // A fresh record of `type` on page `n`: payload 0xFF, all links none.
    ImageBuilder& record(int n, uint8_t type)
    {
        Page& page = pages_[n];
        page.fill(0xFF);
        page[0] = type;
        lengths_.erase(n);
        return setLinks(n, Souradnice{});
    }

    ImageBuilder& setLinks(int n, const Souradnice& links)
    {
        image::packLinks(links, pages_.at(n).data() + 1);
        return *this;
    }
    Souradnice links(int n) const { return image::unpackLinks(pages_.at(n).data() + 1); }
    ImageBuilder& next(int n, int to) { return edit(n, [to](Souradnice& s) { s.next = to; }); }
    ImageBuilder& prev(int n, int to) { return edit(n, [to](Souradnice& s) { s.prev = to; }); }
    ImageBuilder& parent(int n, int to) { return edit(n, [to](Souradnice& s) { s.parent = to; }); }
    ImageBuilder& child(int n, int to) { return edit(n, [to](Souradnice& s) { s.child = to; }); }

    ImageBuilder& byte(int n, int offset, uint8_t value)
    {
        pages_.at(n).at(static_cast<size_t>(offset)) = value;
        return *this;
    }
    ImageBuilder& u32(int n, int offset, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            byte(n, offset + i, static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    ImageBuilder& f32(int n, int offset, float value)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return u32(n, offset, bits);
    }
    // Text bytes at `offset`, with a 0 after them when `terminate` and there
    // is room on the page.
    ImageBuilder& text(int n, int offset, const std::string& value, bool terminate = true)
    {
        for (size_t i = 0; i < value.size(); ++i)
            byte(n, offset + static_cast<int>(i), static_cast<uint8_t>(value[i]));
        if (terminate && offset + value.size() < 32)
            byte(n, offset + static_cast<int>(value.size()), 0);
        return *this;
    }
    // Stores only the first `length` bytes of page `n`, as a short block would.
    ImageBuilder& truncate(int n, int length)
    {
        lengths_[n] = length;
        return *this;
    }
    ImageBuilder& erase(int n)
    {
        pages_.erase(n);
        lengths_.erase(n);
        return *this;
    }

    // ---- records ---------------------------------------------------------
    ImageBuilder& technician(int n, uint8_t number, const std::string& name)
    {
        return record(n, image::kTechnician).byte(n, 8, number).text(n, 9, name);
    }
    ImageBuilder& sequence(int n, uint8_t number, uint32_t set, const std::string& name)
    {
        return record(n, image::kSequence).byte(n, 8, number).u32(n, 9, set).text(n, 13, name);
    }
    ImageBuilder& place(int n, const std::string& name, bool terminate = true)
    {
        return record(n, image::kPlace).text(n, 8, name, terminate);
    }
    ImageBuilder& equipment(int n, const std::string& name, uint32_t timestamp = stamp(2024, 3, 15, 10, 30, 5),
                            uint8_t sequenceNumber = 255, uint8_t checks = 0)
    {
        return record(n, image::kEquipment)
            .u32(n, 8, timestamp)
            .byte(n, 12, sequenceNumber)
            .byte(n, 13, checks)
            .text(n, 14, name);
    }
    // Up to six slots; a slot of kind 0 ends the list when fewer are given.
    ImageBuilder& measurement(int n, const std::vector<Slot>& slots)
    {
        record(n, image::kMeasurement);
        for (size_t i = 0; i < slots.size() && i < 6; ++i) {
            const int at = 8 + 4 * static_cast<int>(i);
            byte(n, at, static_cast<uint8_t>(slots[i].raw)).byte(n, at + 1, static_cast<uint8_t>(slots[i].raw >> 8));
            byte(n, at + 2, slots[i].flags).byte(n, at + 3, slots[i].kind);
        }
        if (slots.size() < 6)
            byte(n, 8 + 4 * static_cast<int>(slots.size()) + 3, 0);
        return *this;
    }
    ImageBuilder& limits(int n, float rp, float rpe10a, float du10a, float risol, float il, float it = image::kMissing)
    {
        return record(n, image::kLimit).f32(n, 8, rp).f32(n, 12, rpe10a).f32(n, 16, du10a).f32(n, 20, risol)
            .f32(n, 24, il).f32(n, 28, it);
    }

    // Links `members` as one sibling chain owned by `owner` (kNoLink: a chain
    // without owner, such as the customers).
    ImageBuilder& chain(int owner, const std::vector<int>& members)
    {
        for (size_t i = 0; i < members.size(); ++i) {
            const int n = members[i];
            edit(n, [&](Souradnice& s) {
                s.parent = owner;
                s.prev = i == 0 ? image::kNoLink : members[i - 1];
                s.next = i + 1 == members.size() ? image::kNoLink : members[i + 1];
            });
        }
        if (owner != image::kNoLink && !members.empty())
            child(owner, members.front());
        return *this;
    }

    PageStore store() const
    {
        PageStore store;
        for (const auto& [n, page] : pages_) {
            const auto length = lengths_.find(n);
            insertPage(store, n, page.data(), length == lengths_.end() ? 32 : length->second);
        }
        return store;
    }

    // The dense image file form: pages 0 to the highest, absent ones 0xFF.
    std::vector<unsigned char> dense() const
    {
        std::vector<unsigned char> bytes;
        if (pages_.empty())
            return bytes;
        bytes.assign(static_cast<size_t>(pages_.rbegin()->first + 1) * 32, 0xFF);
        for (const auto& [n, page] : pages_)
            std::memcpy(bytes.data() + static_cast<size_t>(n) * 32, page.data(), 32);
        return bytes;
    }

private:
    template <typename Change>
    ImageBuilder& edit(int n, Change change)
    {
        Souradnice s = links(n);
        change(s);
        return setLinks(n, s);
    }

    std::map<int, Page> pages_;
    std::map<int, int> lengths_;
};

}  // namespace tessavo::testing

namespace tessavo::testing {

// A full 8192-page image as a download holds it: technician on page 0, a
// sequence chain, then customers with nested places and equipment, each
// equipment with two measurement records and a limit record; every page that
// is left stays erased (all 0xFF).
//
// Equipment k (in image and in export order) has the sequence and check flags
// below, the slots of kFullImageSlots1 and 2, and the limits of
// kFullImageLimits.
inline uint8_t fullImageSequence(int k) { return static_cast<uint8_t>(k % 3 == 0 ? 255 : 1 + k % 8); }
inline uint8_t fullImageChecks(int k) { return static_cast<uint8_t>(k % 2 == 0 ? 0x14 : 0x08); }
inline const std::vector<Slot> kFullImageSlots1 = {{123, 2, 1}, {4520, 0x01, 4}, {350, 0x02, 6}, {12, 0x82, 3}, {5000, 0x01, 2}};
inline const std::vector<Slot> kFullImageSlots2 = {{2300, 0x02, 9}, {15, 0x02, 8}, {999, 0x03, 15}};
inline constexpr float kFullImageLimits[6] = {0.3f, 0.5f, 4.0f, 2.0f, 3.5f, 0.5f};
constexpr uint32_t kFullImageStamp = stamp(2023, 5, 17, 10, 22, 3);

inline ImageBuilder fullImage()
{
    ImageBuilder image;
    int n = 0;
    image.technician(n++, 7, "Jan Novak");
    std::vector<int> sequences;
    for (int i = 0; i < 8; ++i) {
        image.sequence(n, static_cast<uint8_t>(i + 1), 0x3FF, "Sequence " + std::to_string(i + 1));
        sequences.push_back(n++);
    }
    image.chain(image::kNoLink, sequences);

    constexpr int kCustomerPages = 1 + 4 * (2 + 12 * 4);
    int equipmentCount = 0;
    auto addEquipment = [&](std::vector<int>& chain) {
        const int k = equipmentCount++;
        const int e = n++;
        image.equipment(e, "Device " + std::to_string(k), kFullImageStamp, fullImageSequence(k), fullImageChecks(k));
        const int m1 = n++;
        const int m2 = n++;
        const int lim = n++;
        image.measurement(m1, kFullImageSlots1);
        image.measurement(m2, kFullImageSlots2);
        const float* l = kFullImageLimits;
        image.limits(lim, l[0], l[1], l[2], l[3], l[4], l[5]);
        image.chain(e, {m1, m2, lim});
        chain.push_back(e);
    };
    std::vector<int> customers;
    while (n + kCustomerPages <= image::kMaxPage + 1) {
        const int c = n++;
        image.place(c, "Customer " + std::to_string(customers.size()));
        customers.push_back(c);
        std::vector<int> halls;
        for (int p = 0; p < 4; ++p) {
            const int hall = n++;
            image.place(hall, "Hall " + std::to_string(p));
            halls.push_back(hall);
            const int room = n++;
            image.place(room, "Room " + std::to_string(p));
            std::vector<int> inRoom;
            for (int e = 0; e < 6; ++e)
                addEquipment(inRoom);
            image.chain(room, inRoom);
            std::vector<int> inHall = {room};
            for (int e = 0; e < 6; ++e)
                addEquipment(inHall);
            image.chain(hall, inHall);
        }
        image.chain(c, halls);
    }
    image.chain(image::kNoLink, customers);
    for (; n < image::kPageCount; ++n) {
        image.record(n, 0xFF);
        for (int i = 1; i < 8; ++i)
            image.byte(n, i, 0xFF);
    }
    return image;
}

}  // namespace tessavo::testing
