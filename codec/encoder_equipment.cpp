// Equipment blocks: the equipment record (type 2), its limit record (type 6),
// the measurement sequence it uses, and the byte-by-byte reading of its field
// values, which is where the length of every value is decided.
#include "codec/encoder.h"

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

bool isKnownTag(uint8_t tag)
{
    return tag >= import::kFirstEquipmentTag && tag <= import::kLastEquipmentTag;
}

}  // namespace

bool encode_v16::decodeEquipment(int& counter, int number, int parent, int& previousSibling, bool leftOut)
{
    log("Novy eqpt... ");
    auto& t = *tbyte_;
    const int opened = readPos;
    Field16 field;
    field.prev = previousSibling;
    field.parent = parent;
    field.type = image::kEquipment;

    std::string name;
    bool isTemplate = false;
    Postup postup;
    postup.measurementSet = 0;
    ConvUnion timestamp;
    float limRp = image::kMissing, limRpe10a = image::kMissing, limDu10a = image::kMissing;
    float limRisol = image::kMissing, limIL = image::kMissing, limIT = image::kMissing;

    uint8_t tag = 0;
    bool tagExpected = true;
    int valueBytes = 0;
    bool closed = false;
    const int last = importLength - 1;
    while (readPos < last) {
        const uint8_t b = importCopy[++readPos];
        if (tagExpected) {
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
            valueBytes = 0;
            if (!isKnownTag(tag))
                warn("the equipment at offset %d has a field with the unknown tag 0x%02X at offset %d: its value is "
                     "skipped as text up to its 0x00",
                     opened, tag, readPos);
            continue;
        }
        if (tag == import::kTimestamp && valueBytes == 0 && t[0] != 0) {
            // The accumulator still holds an entry that a truncated earlier
            // buffer left; the four timestamp bytes must not be appended to it.
            warn("a measurement entry left unfinished (%d positions) is dropped at the timestamp at offset %d", t[0],
                 readPos);
            t[0] = 0;
            t[1] = 0xFF;
        }
        ++valueBytes;
        if (addToEquipment(name, tag, b, postup, timestamp, limRp, limRpe10a, limDu10a, limRisol, limIL, limIT,
                           isTemplate))
            tagExpected = true;
    }
    if (!closed)
        warn("the equipment '%s' opened at offset %d has no closing 0xF4: it is closed at the end of the buffer",
             name.c_str(), opened);

    const int32_t set = static_cast<int32_t>(postup.measurementSet);
    if (isTemplate) {
        if (set > 0 && templates.count(set) == 0) {
            postup.name = name;
            postup.number = static_cast<uint8_t>(templates.size());
            logf("KavloProfi 1.x TEMPLATE - %s : %X ID: %i", postup.name.c_str(), postup.measurementSet,
                 postup.number);
            templates.emplace(set, postup);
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
        const auto it = records.find(previousSibling);
        if (it != records.end())
            it->second.next = number;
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

    if (isLimit(limRp) || isLimit(limRpe10a) || isLimit(limDu10a) || isLimit(limRisol) || isLimit(limIL) ||
        isLimit(limIT)) {
        ++counter;
        field.child = counter;
        makeLimitField(number, counter, limRp, limRpe10a, limDu10a, limRisol, limIL, limIT);
    }
    insertRecord(number, field);
    previousSibling = number;
    return false;
}

void encode_v16::makeLimitField(int equipment, int number, float limRp, float limRpe10a, float limDu10a,
                                float limRisol, float limIL, float limIT)
{
    Field16 field;
    field.parent = equipment;
    field.type = image::kLimit;
    const float limits[6] = {limRp, limRpe10a, limDu10a, limRisol, limIL, limIT};
    for (int i = 0; i < 6; ++i)
        putFloat(field.payload + 4 * i, limits[i]);
    logf(" limRp = %f limRpe10a = %f limDu10a = %f limRisol = %f limIL = %f limIT = %f", static_cast<double>(limRp),
         static_cast<double>(limRpe10a), static_cast<double>(limDu10a), static_cast<double>(limRisol),
         static_cast<double>(limIL), static_cast<double>(limIT));
    insertRecord(number, field);
}

bool encode_v16::addToEquipment(std::string& name, uint8_t tag, uint8_t b, Postup& postup, ConvUnion& timestamp,
                                float& limRp, float& limRpe10a, float& limDu10a, float& limRisol, float& limIL,
                                float& limIT, bool& isTemplate)
{
    auto& t = *tbyte_;
    auto empty = [&t] {
        t[0] = 0;
        t[1] = 0xFF;
    };
    switch (tag) {
    case import::kEquipmentName:
        if (b == 0)
            return true;
        if (b == import::kTemplateMarker)
            isTemplate = true;
        else
            name.push_back(static_cast<char>(czech2kavlo(b)));
        return false;
    case import::kIgnoredByte:
    case import::kTechnicianField:
        return true;
    case import::kTimestamp:
        t[0] = static_cast<uint8_t>(t[0] + 1);
        t[t[0]] = b;
        if (t[0] >= 4) {
            std::memcpy(timestamp.bytes, &t[1], 4);
            empty();
            return true;
        }
        return false;
    case import::kStatus:
        if (b < import::kStatusHasSequence)
            postup.measurementSet = 0xFFFFFFFFu;  // no sequence
        return true;
    case import::kMeasurement:
        break;
    default:
        // 0x51 to 0x59, 0x5E and 0x60 to 0x6F are ignored text ending at its
        // 0x00. So are tags outside 0x50 to 0x6F, which have no length of their
        // own and would otherwise swallow the rest of the buffer.
        return b == 0;
    }

    // One byte of a measurement or check entry.
    if (t[0] == 0 && b > 0x80) {
        t[entry::kCode] = b;
        for (int i = 2; i <= 10; ++i)
            t[i] = 0;
        t[0] = 10;
        return false;
    }
    if (b == 0 && t[entry::kCode] == import::kCheckPR) {
        postup.measurementSet |= 0x1;
        empty();
        return true;
    }
    if (b == 0 && t[entry::kCode] == import::kCheckZK) {
        postup.measurementSet |= 0x2;
        empty();
        return true;
    }
    t[0] = static_cast<uint8_t>(t[0] + 1);
    t[t[0]] = b;
    if (b == 0 && t[0] >= 1 && t[0] <= 9) {
        for (int i = t[0] + 1; i <= 10; ++i)
            t[i] = 0;
        t[0] = 10;
    } else if (b == 0 && t[0] >= 16 && t[0] <= 19) {
        // A unit shorter than four characters: the limits follow at fixed positions.
        for (int i = t[0] + 1; i <= 19; ++i)
            t[i] = 0;
        t[0] = 19;
    }
    if (t[0] < entry::kComplete)
        return false;

    const uint8_t k = t[entry::kCode];
    if (k <= 0x80) {
        log("m = makeMeasValText(...);");
        if (logEnabled) {
            std::string line = "tbyte: ";
            char hex[8];
            for (int i = 1; i <= entry::kLogged; ++i) {
                std::snprintf(hex, sizeof hex, " %02X", t[i]);
                line += hex;
            }
            log(line.c_str());
        }
    } else {
        switch (k) {
        case 0x81: limRp = floatAt(&t[entry::kHighLimit]); break;
        case 0x82: limRpe10a = floatAt(&t[entry::kHighLimit]); break;
        case 0x83: limDu10a = floatAt(&t[entry::kHighLimit]); break;
        case 0x84:
        case 0x85:
        case 0x86: limRisol = floatAt(&t[entry::kLowLimit]); break;
        case 0x87:
        case 0x88:
        case 0x8A:
        case 0x8B:
        case 0x8C: limIL = floatAt(&t[entry::kHighLimit]); break;
        case 0x8D: limIT = floatAt(&t[entry::kHighLimit]); break;
        default: break;
        }
        if (postup.measurementSet != 0xFFFFFFFFu)
            postup.measurementSet |= measurementBit(k);
    }
    empty();
    return true;
}
