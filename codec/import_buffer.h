// The import buffer as the encoder reads it: block markers, field tags and the
// positions of a measurement entry in the accumulator. The export buffer uses
// the same markers and tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessavo::import {

// Block markers; a closing marker is its opening marker plus 0xF0.
constexpr uint8_t kCustomerSection = 0x01;
constexpr uint8_t kCustomerSectionEnd = 0xF1;
constexpr uint8_t kCustomer = 0x02;
constexpr uint8_t kCustomerEnd = 0xF2;
constexpr uint8_t kPlace = 0x03;
constexpr uint8_t kPlaceEnd = 0xF3;
constexpr uint8_t kEquipment = 0x04;
constexpr uint8_t kEquipmentEnd = 0xF4;
constexpr uint8_t kTechnicianSection = 0x07;
constexpr uint8_t kTechnician = 0x08;
constexpr uint8_t kTechnicianEnd = 0xF8;

// The position of the first `value` in buf[from, to): `to` when there is
// none, `from` when the range is empty, as a byte-by-byte walk would leave
// it. The encoder's searches skip whole buffers of equipment bytes with it.
inline int findByte(const unsigned char* buf, int from, int to, uint8_t value)
{
    if (from >= to)
        return from;
    const void* hit = std::memchr(buf + from, value, static_cast<size_t>(to - from));
    return hit == nullptr ? to : static_cast<int>(static_cast<const unsigned char*>(hit) - buf);
}

// A byte inside a name that marks its object as a template.
constexpr uint8_t kTemplateMarker = 0x18;

// Name tags of customer, place and technician blocks (text values).
constexpr uint8_t kCustomerName = 0x30;
constexpr uint8_t kPlaceName = 0x20;
constexpr uint8_t kInspectorFirst = 0x70;   // logged only
constexpr uint8_t kInspectorSecond = 0x71;  // logged only
constexpr uint8_t kInspectorName = 0x72;

// Equipment tags. Text tags end at 0x00; the others have fixed lengths.
constexpr uint8_t kEquipmentName = 0x50;     // text
constexpr uint8_t kIgnoredByte = 0x5A;       // 1 byte
constexpr uint8_t kTimestamp = 0x5B;         // 4 bytes
constexpr uint8_t kTechnicianField = 0x5C;   // 1 byte
constexpr uint8_t kStatus = 0x5D;            // 1 byte
constexpr uint8_t kMeasurement = 0x5F;       // one measurement or check entry
constexpr uint8_t kFirstEquipmentTag = 0x50;
constexpr uint8_t kLastEquipmentTag = 0x6F;

// A status below this gives the equipment no measurement sequence.
constexpr uint8_t kStatusHasSequence = 0x80;

// Codes of the two check entries.
constexpr uint8_t kCheckPR = 0xB0;
constexpr uint8_t kCheckZK = 0xB1;

// Positions of a measurement entry as it is collected (position 0 holds the
// count of collected positions).
namespace entry {
constexpr int kCode = 1;
constexpr int kValue = 11;       // 4 bytes
constexpr int kFormat = 15;
constexpr int kUnit = 16;        // up to 4 bytes, padded with 0 after a 0x00
constexpr int kLowLimit = 20;    // float
constexpr int kHighLimit = 24;   // float
constexpr int kComplete = 27;    // the entry ends when this position is filled
constexpr int kLogged = 28;      // positions shown by the log line of a low code
}  // namespace entry

}  // namespace tessavo::import
