// Equipment blocks: the equipment record (type 2), its limit record (type 6),
// the measurement sequence it uses, and the byte-by-byte reading of its field
// values, which is where the length of every value is decided.
#include "codec/encoder.h"

#include "codec/encoder_charset.h"
#include "codec/import_buffer.h"

#include <cstdio>
#include <cstring>

using namespace tessavo;
using image::kNoLink;
namespace entry = import::entry;

namespace {

bool isLimit(float value)
{
    return !(value == image::kMissing);  // a NaN counts as a limit
}

float floatAt(const uint8_t* bytes)
{
    const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void putFloat(uint8_t* out, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// The measurement-set bit of a measurement code; 0 for none.
uint32_t measurementBit(uint8_t code)
{
    switch (code) {
    case 0xB0: return 0x1;
    case 0xB1: return 0x2;
    case 0x81: return 0x4;
    case 0x82: return 0x8;
    case 0x83: return 0x10;
    case 0x84:
    case 0x85:
    case 0x86: return 0x20;
    case 0x8D: return 0x40;
    case 0x87: return 0x80;
    case 0x88: return 0x100;
    case 0x8A: return 0x200;
    case 0x8B: return 0x400;
    case 0xA9: return 0x1000;
    case 0xAA: return 0x2000;
    case 0x89: return 0x4000;
    case 0x8C: return 0x8000;
    case 0x93: return 0x10000;
    case 0x8E:
    case 0x8F:
    case 0x90: return 0x20000;
    default: return 0;
    }
}

// Bytes of the longest measurement entry: code, value, format, a unit of
// four characters and the two limits.
constexpr int kLongestEntry = 1 + 4 + 1 + 4 + 4 + 4;

bool isKnownTag(uint8_t tag)
{
    return tag >= import::kFirstEquipmentTag && tag <= import::kLastEquipmentTag;
}

}  // namespace

bool encode_v16::decodeEquipment(int& counter, int number, int parent, int& previousSibling, bool leftOut)
{
    log("Novy eqpt... ");
    // The shared accumulator is worked on as a copy and stored back once the
    // block is read (a throw later on restores the whole of it anyway).
    Accumulator t = *tbyte_;
    const unsigned char* buf = importBytes;
    const int opened = readPos;
    Field16 field;
    field.prev = previousSibling;
    field.parent = parent;
    field.type = image::kEquipment;

    EquipmentValues values;
    values.postup.measurementSet = 0;

    uint8_t tag = 0;
    bool tagExpected = true;
    bool closed = false;
    const int last = importLength - 1;
    while (readPos < last) {
        if (tagExpected) {
            const uint8_t b = buf[++readPos];
            if (b == import::kEquipmentEnd) {
                closed = true;
                break;
            }
            if (b == 0) {
                // No tag is 0x00 and no length belongs to it; a stray
                // terminator is passed over as in the other blocks.
                warn("a 0x00 byte where a field tag is expected in the equipment at offset %d is skipped", opened);
                continue;
            }
            tag = b;
            tagExpected = false;
            if (!isKnownTag(tag))
                warn("the equipment at offset %d has a field with the unknown tag 0x%02X at offset %d: its value is "
                     "skipped as text up to its 0x00",
                     opened, tag, readPos);
            continue;
        }
        if (tag == import::kTimestamp && t[0] != 0) {
            // The accumulator still holds an entry that a truncated earlier
            // buffer left; the four timestamp bytes must not be appended to it.
            ++repairs_;
            warn("a measurement entry left unfinished (%d positions) is dropped at the timestamp at offset %d", t[0],
                 readPos + 1);
            t[0] = 0;
            t[1] = 0xFF;
        }
        if (readEquipmentValue(tag, values, t))
            tagExpected = true;
    }
    *tbyte_ = t;
    const std::string& name = values.name;
    const bool isTemplate = values.isTemplate;
    Postup& postup = values.postup;
    const ConvUnion& timestamp = values.timestamp;
    if (!closed) {
        ++repairs_;
        warn("the equipment '%s' opened at offset %d has no closing 0xF4: it is closed at the end of the buffer",
             name.c_str(), opened);
    }

    const int32_t set = static_cast<int32_t>(postup.measurementSet);
    if (isTemplate) {
        if (set > 0 && templates.count(set) == 0) {
            postup.name = name;
            postup.number = static_cast<uint8_t>(templates.size());
            logf("KavloProfi 1.x TEMPLATE - %s : %X ID: %i", postup.name.c_str(), postup.measurementSet,
                 postup.number);
            templates.emplace(set, std::move(postup));
        }
        return true;
    }
    if (leftOut) {
        warn("the equipment '%s' (offset %d) stands inside a template but has no template marker: it is left out "
             "with the template",
             name.c_str(), opened);
        return false;
    }

    if (previousSibling != kNoLink) {
        if (Field16* before = records.find(previousSibling))
            before->next = number;
    }
    std::memcpy(field.payload, timestamp.bytes, 4);

    uint8_t sequence = 0xFF;
    if (set > 0) {
        if (const auto it = templates.find(set); it != templates.end()) {
            sequence = it->second.number;
            logf(" Allready inserted as TEMPLATE: %s, ID: %i, Int32: 0x%08X", it->second.name.c_str(),
                 it->second.number, it->second.measurementSet);
        } else if (const auto found = sequences.find(set); found != sequences.end()) {
            sequence = found->second.number;
            logf(" Allready inserted sequence: %s, ID: %i, Int32: 0x%08X", found->second.name.c_str(),
                 found->second.number, found->second.measurementSet);
        } else {
            Postup automatic = postup;
            automatic.number = static_cast<uint8_t>((sequences.size() + templates.size()) % 256);
            char text[32];
            std::snprintf(text, sizeof text, " M.Sequence-%03i", automatic.number);
            automatic.name = text;
            sequence = automatic.number;
            logf(" New inserted: %s, ID: %i, Int32: 0x%08X", automatic.name.c_str(), automatic.number,
                 automatic.measurementSet);
            sequences.emplace(set, std::move(automatic));
        }
    }
    field.payload[4] = sequence;
    field.payload[5] = 0;  // no check flags
    const size_t length = name.size() < 17 ? name.size() : 17;
    std::memcpy(field.payload + 6, name.data(), length);
    field.payload[6 + length] = 0;

    const float (&limits)[6] = values.limits;
    if (isLimit(limits[0]) || isLimit(limits[1]) || isLimit(limits[2]) || isLimit(limits[3]) || isLimit(limits[4]) ||
        isLimit(limits[5])) {
        ++counter;
        field.child = counter;
        makeLimitField(number, counter, limits);
    }
    insertRecord(number, field);
    previousSibling = number;
    return false;
}

void encode_v16::makeLimitField(int equipment, int number, const float (&limits)[6])
{
    Field16 field;
    field.parent = equipment;
    field.type = image::kLimit;
    for (int i = 0; i < 6; ++i)
        putFloat(field.payload + 4 * i, limits[i]);
    logf(" limRp = %f limRpe10a = %f limDu10a = %f limRisol = %f limIL = %f limIT = %f",
         static_cast<double>(limits[0]), static_cast<double>(limits[1]), static_cast<double>(limits[2]),
         static_cast<double>(limits[3]), static_cast<double>(limits[4]), static_cast<double>(limits[5]));
    insertRecord(number, field);
}

bool encode_v16::readEquipmentValue(uint8_t tag, EquipmentValues& values, Accumulator& t)
{
    const unsigned char* buf = importBytes;
    const int last = importLength - 1;
    const int first = readPos + 1;  // readPos < last: there is one byte at least
    switch (tag) {
    case import::kEquipmentName: {
        const void* zero = std::memchr(buf + first, 0, static_cast<size_t>(last - readPos));
        const int end = zero != nullptr ? static_cast<int>(static_cast<const unsigned char*>(zero) - buf) : last + 1;
        std::string& name = values.name;
        name.reserve(name.size() + static_cast<size_t>(end - first));
        for (int i = first; i < end; ++i) {
            const unsigned char c = buf[i];
            if (c == import::kTemplateMarker)
                values.isTemplate = true;
            else
                name.push_back(static_cast<char>(tessavo::encoder::kCzechToKavlo[c]));
        }
        readPos = zero != nullptr ? end : last;
        return zero != nullptr;
    }
    case import::kIgnoredByte:
    case import::kTechnicianField:
        readPos = first;
        return true;
    case import::kStatus:
        readPos = first;
        if (buf[first] < import::kStatusHasSequence)
            values.postup.measurementSet = 0xFFFFFFFFu;  // no sequence
        return true;
    case import::kTimestamp:
        for (int i = first; i <= last; ++i) {
            t[0] = static_cast<uint8_t>(t[0] + 1);
            t[t[0]] = buf[i];
            if (t[0] >= 4) {
                std::memcpy(values.timestamp.bytes, &t[1], 4);
                t[0] = 0;
                t[1] = 0xFF;
                readPos = i;
                return true;
            }
        }
        readPos = last;
        return false;
    case import::kMeasurement:
        return readMeasurement(values, t);
    default: {
        // 0x51 to 0x59, 0x5E and 0x60 to 0x6F are ignored text ending at its
        // 0x00. So are tags outside 0x50 to 0x6F, which have no length of their
        // own and would otherwise swallow the rest of the buffer.
        const void* zero = std::memchr(buf + first, 0, static_cast<size_t>(last - readPos));
        readPos = zero != nullptr ? static_cast<int>(static_cast<const unsigned char*>(zero) - buf) : last;
        return zero != nullptr;
    }
    }
}

// The bytes of a measurement or check entry are collected at their positions
// in the accumulator; a 0x00 ends a short value or unit early, and the entry
// is complete once its last position is filled.
bool encode_v16::readMeasurement(EquipmentValues& values, Accumulator& t)
{
    const unsigned char* buf = importBytes;
    const int last = importLength - 1;
    uint32_t& set = values.postup.measurementSet;
    for (int i = readPos + 1; i <= last; ++i) {
        const uint8_t b = buf[i];
        if (t[0] == 0 && b > 0x80) {
            if (b != import::kCheckPR && b != import::kCheckZK && last - i >= kLongestEntry - 1) {
                // A measurement entry that the buffer holds whole, read at once:
                // what the byte-by-byte collection below does with the same bytes.
                t[entry::kCode] = b;
                std::memset(&t[2], 0, 9);
                std::memcpy(&t[entry::kValue], buf + i + 1, 5);  // value and format
                int at = i + 6;
                for (int p = entry::kUnit; p < entry::kLowLimit; ++p) {
                    t[p] = buf[at++];
                    if (t[p] == 0) {
                        std::memset(&t[p + 1], 0, static_cast<size_t>(entry::kLowLimit - 1 - p));
                        break;
                    }
                }
                std::memcpy(&t[entry::kLowLimit], buf + at, 8);  // both limits
                readPos = at + 7;
                finishEntry(values, t);
                return true;
            }
            t[entry::kCode] = b;
            for (int k = 2; k <= 10; ++k)
                t[k] = 0;
            t[0] = 10;
            continue;
        }
        if (b == 0 && (t[entry::kCode] == import::kCheckPR || t[entry::kCode] == import::kCheckZK)) {
            set |= t[entry::kCode] == import::kCheckPR ? 0x1 : 0x2;
            t[0] = 0;
            t[1] = 0xFF;
            readPos = i;
            return true;
        }
        t[0] = static_cast<uint8_t>(t[0] + 1);
        t[t[0]] = b;
        if (b == 0) {
            if (t[0] >= 1 && t[0] <= 9) {
                for (int k = t[0] + 1; k <= 10; ++k)
                    t[k] = 0;
                t[0] = 10;
            } else if (t[0] >= 16 && t[0] <= 19) {
                // A unit shorter than four characters: the limits follow at fixed positions.
                for (int k = t[0] + 1; k <= 19; ++k)
                    t[k] = 0;
                t[0] = 19;
            }
        }
        if (t[0] < entry::kComplete)
            continue;
        readPos = i;
        finishEntry(values, t);
        return true;
    }
    readPos = last;
    return false;
}

void encode_v16::finishEntry(EquipmentValues& values, Accumulator& t)
{
    const uint8_t k = t[entry::kCode];
    if (k <= 0x80) {
        log("m = makeMeasValText(...);");
        if (logEnabled) {
            std::string line = "tbyte: ";
            char hex[8];
            for (int p = 1; p <= entry::kLogged; ++p) {
                std::snprintf(hex, sizeof hex, " %02X", t[p]);
                line += hex;
            }
            log(line.c_str());
        }
    } else {
        float* limits = values.limits;
        switch (k) {
        case 0x81: limits[0] = floatAt(&t[entry::kHighLimit]); break;
        case 0x82: limits[1] = floatAt(&t[entry::kHighLimit]); break;
        case 0x83: limits[2] = floatAt(&t[entry::kHighLimit]); break;
        case 0x84:
        case 0x85:
        case 0x86: limits[3] = floatAt(&t[entry::kLowLimit]); break;
        case 0x87:
        case 0x88:
        case 0x8A:
        case 0x8B:
        case 0x8C: limits[4] = floatAt(&t[entry::kHighLimit]); break;
        case 0x8D: limits[5] = floatAt(&t[entry::kHighLimit]); break;
        default: break;
        }
        uint32_t& set = values.postup.measurementSet;
        if (set != 0xFFFFFFFFu)
            set |= measurementBit(k);
    }
    t[0] = 0;
    t[1] = 0xFF;
}
