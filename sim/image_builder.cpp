/*
 * Builds an instrument database image in memory, one 32-byte record per page. Records are added
 * owner first, because each adding method returns a page number that later calls pass as the
 * owner. A common step appends the record and links it to its siblings, then the typed methods
 * fill the payload from byte 8. Links are kept as page numbers beside the bytes until the final
 * step packs them behind the type byte and emits the page store.
 */
#include "sim/image_builder.h"

#include "codec/image.h"

#include <cstring>
#include <stdexcept>

namespace tessavo::sim {
namespace {

// One letter as its UTF-8 sequence and the single byte that replaces it.
struct Letter {
    const char* utf8;
    unsigned char byte;
};

// The letters beyond ASCII that the instrument's names use.
constexpr Letter kLetters[] = {
    {"á", 0xE1}, {"č", 0xE8}, {"ď", 0xEF}, {"é", 0xE9}, {"ě", 0xEC}, {"í", 0xED}, {"ň", 0xF2}, {"ó", 0xF3},
    {"ř", 0xF8}, {"š", 0xB9}, {"ť", 0xBB}, {"ú", 0xFA}, {"ů", 0xF9}, {"ý", 0xFD}, {"ž", 0xBE}, {"Á", 0xC1},
    {"Č", 0xC8}, {"Ď", 0xCF}, {"É", 0xC9}, {"Ě", 0xCC}, {"Í", 0xCD}, {"Ň", 0xD2}, {"Ó", 0xD3}, {"Ř", 0xD8},
    {"Š", 0xA9}, {"Ť", 0xAB}, {"Ú", 0xDA}, {"Ů", 0xD9}, {"Ý", 0xDD}, {"Ž", 0xAE}, {"ľ", 0xB5}, {"Ľ", 0xA5},
    {"ĺ", 0xE5}, {"ô", 0xF4}, {"ä", 0xE4}, {"ö", 0xF6}, {"ü", 0xFC}, {"°", 0xB0},
};

}  // namespace

// Gives one byte per character: ASCII passes unchanged, and "Č1" (three bytes) becomes 0xC8 and
// '1'.
std::string toInstrumentText(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        bool found = false;
        for (const Letter& l : kLetters) {
            const size_t n = std::strlen(l.utf8);
            if (utf8.compare(i, n, l.utf8) == 0) {
                out.push_back(static_cast<char>(l.byte));
                i += n;
                found = true;
                break;
            }
        }
        // An unknown character gives a single '?': its first byte is stepped over, then the
        // continuation bytes (10xxxxxx). The unconditional step also guarantees progress on
        // malformed input.
        if (!found) {
            out.push_back('?');
            ++i;
            while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
                ++i;
        }
    }
    return out;
}

// From the low bit up: second 6 bits, minute 6, hour 5, day 5, month 4, years since 2000 6.
// 2024-03-15 10:30:45 gives 0x60DEA7AD. Values are masked, not checked, so 2064 wraps to 2000.
uint32_t packTimestamp(int year, int month, int day, int hour, int minute, int second)
{
    return static_cast<uint32_t>(second & 63) | static_cast<uint32_t>(minute & 63) << 6 |
           static_cast<uint32_t>(hour & 31) << 12 | static_cast<uint32_t>(day & 31) << 17 |
           static_cast<uint32_t>(month & 15) << 22 | static_cast<uint32_t>((year - 2000) & 63) << 26;
}

// Bits 0-1 hold the scale and bit 7 the mark. Kind 3 uses bits 2-5 for the cross-section, other
// kinds bits 4-5 for the variant. Kind 3, scale 1, cross-section 5, marked: 0x95.
uint8_t Slot::flags() const
{
    unsigned f = scale & 3u;
    if (kind == 3)
        f |= (crossSection & 15u) << 2;
    else
        f |= (variant & 3u) << 4;
    if (marked)
        f |= 0x80u;
    return static_cast<uint8_t>(f);
}

// The page number is the record's index. With a null `chainTail` the record becomes the last child
// of `owner`, which must exist; otherwise it follows the given tail and no owner's `child` is
// touched.
int ImageBuilder::add(uint8_t type, int owner, int* chainTail)
{
    const int page = static_cast<int>(records_.size());
    if (page > image::kMaxPage)
        throw std::length_error("image full");
    Record r;
    // Bytes that no method writes later stay 0xFF.
    r.bytes.fill(0xFF);
    r.bytes[0] = type;
    records_.push_back(r);
    Record& me = records_.back();
    me.parent = owner;
    int* tail = chainTail != nullptr ? chainTail : &records_[static_cast<size_t>(owner)].lastChild;
    if (*tail == kNone) {
        if (chainTail == nullptr)
            records_[static_cast<size_t>(owner)].child = page;
    } else {
        records_[static_cast<size_t>(*tail)].next = page;
        me.prev = *tail;
    }
    *tail = page;
    return page;
}

// The text is cut after conversion, so a cut never splits a letter. The ending zero is written
// only if the record has room; at offset 9 with 22 characters it lands on byte 31, the last one.
void ImageBuilder::name(int page, int offset, int maxChars, const std::string& utf8)
{
    const std::string text = toInstrumentText(utf8);
    auto& bytes = records_[static_cast<size_t>(page)].bytes;
    const int n = std::min<int>(static_cast<int>(text.size()), std::min(maxChars, 32 - offset));
    std::memcpy(bytes.data() + offset, text.data(), static_cast<size_t>(n));
    if (offset + n < 32)
        bytes[static_cast<size_t>(offset + n)] = 0;
}

int ImageBuilder::technician(const std::string& text, int number)
{
    // A throwaway tail: each technician record stays without siblings.
    int standalone = kNone;
    const int page = add(image::kTechnician, kNone, &standalone);
    records_[static_cast<size_t>(page)].bytes[8] = static_cast<unsigned char>(number);
    name(page, 9, 22, text);
    return page;
}

int ImageBuilder::sequence(int number, uint32_t measurementSet, const std::string& text)
{
    // Sequences form their own top-level chain, apart from the customers.
    const int page = add(image::kSequence, kNone, &lastSequence_);
    auto& b = records_[static_cast<size_t>(page)].bytes;
    b[8] = static_cast<unsigned char>(number);
    // Low byte first: 0x01020304 is stored as 04 03 02 01 in bytes 9 to 12.
    for (int i = 0; i < 4; ++i)
        b[static_cast<size_t>(9 + i)] = static_cast<unsigned char>(measurementSet >> (8 * i) & 0xFF);
    name(page, 13, 18, text);
    return page;
}

int ImageBuilder::customer(const std::string& text)
{
    // A customer is a place record without an owner.
    const int page = add(image::kPlace, kNone, &lastCustomer_);
    name(page, 8, 20, text);
    return page;
}

int ImageBuilder::place(int owner, const std::string& text)
{
    const int page = add(image::kPlace, owner, nullptr);
    name(page, 8, 20, text);
    return page;
}

int ImageBuilder::equipment(int owner, const std::string& text, uint32_t timestamp, int sequence, uint8_t checks)
{
    const int page = add(image::kEquipment, owner, nullptr);
    // Read by pages(), which turns it into a link flag for place records only.
    records_[static_cast<size_t>(owner)].holdsEquipment = true;
    auto& b = records_[static_cast<size_t>(page)].bytes;
    for (int i = 0; i < 4; ++i)
        b[static_cast<size_t>(8 + i)] = static_cast<unsigned char>(timestamp >> (8 * i) & 0xFF);
    b[12] = static_cast<unsigned char>(sequence);
    b[13] = checks;
    name(page, 14, 17, text);
    return page;
}

int ImageBuilder::measurement(int equipment, const std::vector<Slot>& slots)
{
    // Checked before add, so a refused call leaves no half-filled record behind.
    if (slots.size() > 6)
        throw std::invalid_argument("a measurement record holds six slots");
    const int page = add(image::kMeasurement, equipment, nullptr);
    auto& b = records_[static_cast<size_t>(page)].bytes;
    for (size_t i = 0; i < 6; ++i) {
        // Slot i starts at byte 8 + 4i, so slot 2 is bytes 16 to 19: raw value low byte first,
        // flags, kind.
        unsigned char* s = b.data() + 8 + 4 * i;
        if (i < slots.size()) {
            s[0] = static_cast<unsigned char>(slots[i].raw & 0xFF);
            s[1] = static_cast<unsigned char>(slots[i].raw >> 8);
            s[2] = slots[i].flags();
            s[3] = slots[i].kind;
        } else {
            std::memset(s, 0, 4);  // kind 0 ends the list
        }
    }
    return page;
}

int ImageBuilder::limits(int equipment, const Limits& l)
{
    const int page = add(image::kLimit, equipment, nullptr);
    auto& b = records_[static_cast<size_t>(page)].bytes;
    // The order is the record layout: six 4-byte floats fill bytes 8 to 31.
    const float values[6] = {l.rp, l.rpe10a, l.du10a, l.risol, l.il, l.it};
    for (int i = 0; i < 6; ++i)
        std::memcpy(b.data() + 8 + 4 * i, &values[i], 4);
    return page;
}

int ImageBuilder::raw(uint8_t type, int owner, const std::array<unsigned char, 24>& payload)
{
    // Without an owner the record joins the customer chain, whatever its type.
    const int page = owner == kNone ? add(type, kNone, &lastCustomer_) : add(type, owner, nullptr);
    std::memcpy(records_[static_cast<size_t>(page)].bytes.data() + 8, payload.data(), payload.size());
    return page;
}

PageStore ImageBuilder::pages() const
{
    PageStore store;
    for (size_t i = 0; i < records_.size(); ++i) {
        // Links are packed into a copy, so the builder can take more records and produce pages
        // again.
        Record r = records_[i];
        Souradnice s;
        s.next = r.next;
        s.prev = r.prev;
        s.parent = r.parent;
        s.child = r.child;
        s.flags = r.bytes[0] == image::kPlace && r.holdsEquipment ? 1 : 0;
        image::packLinks(s, r.bytes.data() + 1);
        store.emplace(static_cast<int>(i), field_t(r.bytes.data(), 32));
    }
    return store;
}

}  // namespace tessavo::sim
