// The walk below a customer: places and equipment in chain order, and each
// equipment's measurement chain with its limits.
#include "codec/decoder.h"

#include "codec/decoder_page.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>

using tessavo::decoder::PageBytes;
using tessavo::decoder::typeOf;
namespace img = tessavo::image;
namespace xb = tessavo::exportbuf;

namespace {

constexpr int kMaxLevel = 5;

bool isNoLink(int link)
{
    return link > img::kMaxPage;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Whether the record's timestamp is a calendar time. Fields out of range roll
// over into the next larger one, as mktime does (month 0 is December of the
// year before, day 0 the last day of the month before). What fails is only a
// time beyond the platform's time_t; with a 64-bit time_t every year of the
// field (2000 to 2063) converts.
bool timestampConverts(uint32_t stamp)
{
    const int64_t second = stamp & 0x3F;
    const int64_t minute = stamp >> 6 & 0x3F;
    const int64_t hour = stamp >> 12 & 0x1F;
    const int64_t day = stamp >> 17 & 0x1F;
    const int64_t month = stamp >> 22 & 0x0F;
    int64_t year = 2000 + (stamp >> 26 & 0x3F);
    int64_t monthIndex = month - 1;  // 0 = January
    if (monthIndex < 0) {
        monthIndex += 12;
        --year;
    }
    year += monthIndex / 12;
    monthIndex %= 12;
    const int64_t days = daysFromCivil(year, monthIndex + 1, 1) + day - 1;
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return seconds >= static_cast<int64_t>(std::numeric_limits<std::time_t>::min()) &&
           seconds <= static_cast<int64_t>(std::numeric_limits<std::time_t>::max());
}

// Code and unit of a measurement slot, and its format code when marked (0:
// the scale's format stays).
struct KindRule {
    uint8_t code;
    char unit[4];
    uint8_t markedFormat;
};

// False for a slot that gives no value.
bool kindRule(int kind, int variant, KindRule& rule)
{
    switch (kind) {
    case 1: rule = {129, "OHM", 6}; return true;
    case 2: rule = {130, "OHM", 6}; return true;
    case 3: rule = {131, "V", 6}; return true;
    case 4:
        if (variant == 0) rule = {132, "MOh", 4};
        else if (variant == 1) rule = {133, "MOh", 4};
        else if (variant == 2) rule = {134, "MOh", 6};
        else return false;
        return true;
    case 5: rule = {141, "mA", 0}; return true;
    case 6: rule = variant == 1 ? KindRule{137, "mA", 0} : KindRule{135, "mA", 0}; return true;
    case 7: rule = {136, "mA", 0}; return true;
    case 8: rule = variant == 1 ? KindRule{140, "mA", 5} : KindRule{138, "mA", 5}; return true;
    case 9: rule = {139, "mA", 5}; return true;
    // 145 and 146 are collected but have no place in the export's code order.
    case 13: rule = variant == 1 ? KindRule{146, "VA", 0} : KindRule{143, "VA", 0}; return true;
    case 14: rule = variant == 1 ? KindRule{145, "W", 0} : KindRule{142, "W", 0}; return true;
    case 15: rule = variant == 1 ? KindRule{147, "A", 0} : KindRule{148, "A", 0}; return true;
    default: return false;
    }
}

// Position of each code in the export's order: the measurement codes, then
// the two checks; 255 for a code that is not exported.
constexpr std::array<uint8_t, 256> makeGroups()
{
    std::array<uint8_t, 256> groups{};
    for (auto& g : groups)
        g = 255;
    uint8_t g = 0;
    for (const xb::CodeRule& rule : xb::kCodeOrder)
        groups[rule.code] = g++;
    groups[xb::kCodePR] = g++;
    groups[xb::kCodeZK] = g;
    return groups;
}

constexpr std::array<uint8_t, 256> kGroupOf = makeGroups();
constexpr int kMeasurementGroups = static_cast<int>(std::size(xb::kCodeOrder));
constexpr int kGroups = kMeasurementGroups + 2;

void putFloat(unsigned char* out, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    out[0] = static_cast<unsigned char>(bits);
    out[1] = static_cast<unsigned char>(bits >> 8);
    out[2] = static_cast<unsigned char>(bits >> 16);
    out[3] = static_cast<unsigned char>(bits >> 24);
}

}  // namespace

bool decode_v16::NajdiNizsiVetve(int number, int level)
{
    if (level > kMaxLevel)
        return false;
    // Siblings are walked in this loop; only a child chain recurses, so the
    // depth is bounded by the level.
    bool result = true;
    int current = number;
    for (;;) {
        const field_t* page = linked(current);
        if (page == nullptr) {
            logf("Err: LEVEL - page not found: %i", current);
            return false;
        }
        if (!enter(current)) {
            stopRevisit("Err: LEVEL - page linked twice, chain ends:", current);
            return false;
        }
        ++visits_;
        Souradnice links;
        RozkodujSouradnice(page, links);
        const uint8_t type = typeOf(page);
        if (type == img::kPlace) {
            if (!ZapisUmisteni(page, level))
                return false;
            if (!isNoLink(links.child) && !NajdiNizsiVetve(links.child, level + 1))
                result = false;
            if (!closers_.empty()) {
                putReserved(closers_.back());
                closers_.pop_back();
            }
        } else if (type == img::kEquipment) {
            values_.clear();
            uint8_t status = 0;
            int sequence = 255;
            if (!ZapisZarizeni(page, values_, status, sequence))
                return false;
            if (!isNoLink(links.child)) {
                if (!NactiMereni(links.child, status, values_))
                    result = false;
                ZapisMereni(status, values_, sequence);
            }
            const unsigned char end[] = {xb::kTagStatus, status, xb::closing(xb::kEquipment)};
            putReserved(end, 3);
        } else {
            return false;
        }
        if (full_)
            return false;
        if (isNoLink(links.next))
            return result;
        current = links.next;
    }
}

bool decode_v16::ZapisUmisteni(const field_t* page, int /*level*/)
{
    unsigned char unit[2 + 20 + 1];
    unit[0] = xb::kPlace;
    unit[1] = xb::kTagPlaceName;
    int length = 2 + PageBytes(page).name(8, 27, unit + 2, kavlo2czech);
    if (length == 2) {
        std::memcpy(unit + 2, emptyName_.data(), emptyName_.size());
        length += static_cast<int>(emptyName_.size());
    }
    unit[length++] = 0;
    if (!put(unit, length))
        return false;
    closers_.push_back(xb::closing(xb::kPlace));
    return true;
}

bool decode_v16::ZapisZarizeni(const field_t* page, std::vector<Mereni>& values, uint8_t& status, int& sequence)
{
    const PageBytes bytes(page);
    const bool stamped = timestampConverts(bytes.u32(8));
    sequence = bytes.at(12);
    const uint8_t checks = bytes.at(13);
    const uint8_t pr = (checks & 0x08) != 0 ? 2 : (checks & 0x04) != 0 ? 1 : 0;
    const uint8_t zk = (checks & 0x20) != 0 ? 2 : (checks & 0x10) != 0 ? 1 : 0;
    values.push_back({xb::kCodePR, pr, static_cast<float>(pr), img::kMissing, {'P', 'R', 0, 0}});
    values.push_back({xb::kCodeZK, zk, static_cast<float>(zk), img::kMissing, {'Z', 'K', 0, 0}});

    status = pr != 0 || zk != 0 ? 1 : 0;
    if ((checks & 0x02) != 0)
        status = 2;
    if (sequence != 255)
        status |= xb::kStatusHasSequence;

    unsigned char unit[2 + 17 + 1 + 5 + 2];
    unit[0] = xb::kEquipment;
    unit[1] = xb::kTagEquipmentName;
    int length = 2 + bytes.name(14, 30, unit + 2, kavlo2czech);
    if (length == 2) {
        std::memcpy(unit + 2, emptyName_.data(), emptyName_.size());
        length += static_cast<int>(emptyName_.size());
    }
    unit[length++] = 0;
    if (stamped) {
        unit[length++] = xb::kTagTimestamp;
        for (int i = 8; i < 12; ++i)
            unit[length++] = bytes.at(i);
    }
    if (technicianNumber_ != -1) {
        unit[length++] = xb::kTagTechnicianRef;
        unit[length++] = 0;
    }
    return put(unit, length);
}

bool decode_v16::NactiMereni(int number, uint8_t& status, std::vector<Mereni>& values)
{
    // A limit record sets the limits of every value collected before it, and
    // a later one overwrites them all again: so only the last limit record of
    // the chain counts, for the values collected before it. It is applied
    // once when the chain ends, which keeps long chains linear.
    bool limited = false;
    size_t limitedCount = 0;
    float limits[5] = {};
    auto finish = [&](bool result) {
        if (limited) {
            for (size_t i = 0; i < limitedCount; ++i) {
                Mereni& value = values[i];
                switch (value.code) {
                case 129: value.limit = limits[0]; break;
                case 130: value.limit = limits[1]; break;
                case 131: value.limit = limits[2]; break;
                case 132: case 133: case 134: value.limit = limits[3]; break;
                case 135: case 136: case 138: case 139: case 140: value.limit = limits[4]; break;
                default: break;
                }
            }
        }
        return result;
    };
    int current = number;
    for (;;) {
        const field_t* page = linked(current);
        if (page == nullptr) {
            logf("Mereni error: nenasel stranku! %i", current);
            return finish(false);
        }
        if (!enter(current)) {
            stopRevisit("Mereni error: page linked twice, chain ends:", current);
            return finish(false);
        }
        ++visits_;
        Souradnice links;
        RozkodujSouradnice(page, links);
        const PageBytes bytes(page);
        if (bytes.type() == img::kMeasurement) {
            // The instrument's own rule for the measured flag: bit 12 of the
            // record's child link clear. A record following the layout has no
            // child (8191), so the flag stays clear.
            if ((links.child & 0x1000) == 0)
                status |= xb::kStatusMeasured;
            for (int slot = 8; slot < 32; slot += 4) {
                const uint16_t raw = bytes.u16(slot);
                const uint8_t flags = bytes.at(slot + 2);
                const uint8_t kind = bytes.at(slot + 3);
                if (kind == 0)
                    break;
                KindRule rule;
                if (!kindRule(kind, flags >> 4 & 3, rule))
                    continue;
                Mereni value;
                value.code = rule.code;
                switch (flags & 3) {
                case 0: value.value = static_cast<float>(raw); value.format = 0; break;
                case 1: value.value = static_cast<float>(raw) / 10.0f; value.format = 0; break;
                case 2: value.value = static_cast<float>(raw) / 100.0f; value.format = 1; break;
                default: value.value = static_cast<float>(raw) / 1000.0f; value.format = 2; break;
                }
                if ((flags >> 6) == 2 && rule.markedFormat != 0)
                    value.format = rule.markedFormat;
                std::memcpy(value.unit, rule.unit, sizeof value.unit);
                values.push_back(value);
            }
        } else if (bytes.type() == img::kLimit) {
            limited = true;
            limitedCount = values.size();
            for (int i = 0; i < 5; ++i)
                limits[i] = bytes.f32(8 + 4 * i);
            if (limits[0] <= 0.0f)  // limRp 0 or less: none; a NaN is not
                for (float& limit : limits)
                    limit = img::kMissing;
        }
        if (isNoLink(links.next))
            return finish(true);
        current = links.next;
    }
}

void decode_v16::ZapisMereni(uint8_t /*status*/, const std::vector<Mereni>& values, int /*sequence*/)
{
    // The entries go out grouped by code in the export's order of codes (the
    // checks last), in their order within a code: each group is a list of
    // positions, built from the back so that it runs forwards.
    static_assert(kGroups <= 32, "one bit per group");
    int head[kGroups];
    uint32_t present = 0;
    following_.resize(values.size());
    for (size_t i = values.size(); i-- > 0;) {
        const uint8_t g = kGroupOf[values[i].code];
        if (g >= kGroups)
            continue;
        const uint32_t bit = 1u << g;
        following_[i] = (present & bit) != 0 ? head[g] : -1;
        head[g] = static_cast<int>(i);
        present |= bit;
    }
    for (; present != 0; present &= present - 1) {
        const int g = std::countr_zero(present);
        for (int i = head[g]; i >= 0; i = following_[static_cast<size_t>(i)])
            writeEntry(values[static_cast<size_t>(i)], g);
    }
}

void decode_v16::writeEntry(const Mereni& value, int group)
{
    if (group >= kMeasurementGroups) {
        unsigned char* entry = room(3);
        if (entry == nullptr)
            return;
        entry[0] = xb::kTagEntry;
        entry[1] = value.code;
        entry[2] = value.format;
        return;
    }
    const xb::CodeRule& rule = xb::kCodeOrder[group];
    // The unit with its 0, or four characters without one.
    static_assert(xb::kUnitMax == 4 && sizeof value.unit == 4);
    const int unitBytes = value.unit[0] == 0 ? 1 : value.unit[1] == 0 ? 2 : value.unit[2] == 0 ? 3 : 4;
    unsigned char* entry = room(2 + 4 + 1 + unitBytes + 4 + 4);
    if (entry == nullptr)
        return;
    const float missing = img::kMissing;
    entry[0] = xb::kTagEntry;
    entry[1] = value.code;
    putFloat(entry + 2, value.value);
    entry[6] = value.format;
    // All four unit bytes fit the entry; the limits overwrite those past the unit.
    std::memcpy(entry + 7, value.unit, 4);
    putFloat(entry + 7 + unitBytes, rule.minimum && !rule.noLimits ? value.limit : missing);
    putFloat(entry + 11 + unitBytes, !rule.minimum && !rule.noLimits ? value.limit : missing);
}

void decode_v16::zapis(std::span<const Mereni> values, uint8_t code, bool noLimits, bool minimum)
{
    const float missing = img::kMissing;
    for (const Mereni& value : values) {
        if (value.code != code)
            continue;
        int unitLength = 0;
        while (unitLength < xb::kUnitMax && value.unit[unitLength] != 0)
            ++unitLength;
        const int unitBytes = unitLength < xb::kUnitMax ? unitLength + 1 : xb::kUnitMax;
        unsigned char* entry = room(2 + 4 + 1 + unitBytes + 4 + 4);
        if (entry == nullptr)
            return;
        entry[0] = xb::kTagEntry;
        entry[1] = code;
        putFloat(entry + 2, value.value);
        entry[6] = value.format;
        std::memcpy(entry + 7, value.unit, static_cast<size_t>(unitBytes));
        putFloat(entry + 7 + unitBytes, minimum && !noLimits ? value.limit : missing);
        putFloat(entry + 11 + unitBytes, !minimum && !noLimits ? value.limit : missing);
    }
}

void decode_v16::zapisPRZK(std::span<const Mereni> values, uint8_t code)
{
    for (const Mereni& value : values) {
        if (value.code != code)
            continue;
        unsigned char* entry = room(3);
        if (entry == nullptr)
            return;
        entry[0] = xb::kTagEntry;
        entry[1] = code;
        entry[2] = value.format;
    }
}
