// Layout of the export buffer (and of the import buffer, which shares it):
// marker bytes that open and close blocks, the tags of the fields inside them,
// and the measurement codes with their units and limit rules.
#pragma once

#include <cstdint>

namespace tessavo::exportbuf {

// Largest export buffer the decoder builds.
constexpr int kCapacity = 2100000;

// Block markers. A closing marker is its opening marker plus 0xF0.
constexpr uint8_t kCustomerSection = 0x01;
constexpr uint8_t kCustomer = 0x02;
constexpr uint8_t kPlace = 0x03;
constexpr uint8_t kEquipment = 0x04;
constexpr uint8_t kTechnicianSection = 0x07;
constexpr uint8_t kTechnician = 0x08;
constexpr uint8_t kInstrument = 0x09;
constexpr uint8_t kCloseOffset = 0xF0;
constexpr uint8_t closing(uint8_t opening) { return static_cast<uint8_t>(opening + kCloseOffset); }

// Field tags.
constexpr uint8_t kTagCustomerName = 0x30;    // '0'
constexpr uint8_t kTagPlaceName = 0x20;       // ' '
constexpr uint8_t kTagEquipmentName = 0x50;   // 'P'
constexpr uint8_t kTagIgnoredByte = 0x5A;     // 'Z': one byte, read by nobody
constexpr uint8_t kTagTimestamp = 0x5B;       // '[': 4 bytes
constexpr uint8_t kTagTechnicianRef = 0x5C;   // '\': 1 byte, always 0 in exports
constexpr uint8_t kTagStatus = 0x5D;          // ']': 1 byte
constexpr uint8_t kTagEntry = 0x5F;           // '_': a measurement or check entry
constexpr uint8_t kTagTechnicianText1 = 0x70; // 'p'
constexpr uint8_t kTagTechnicianText2 = 0x71; // 'q'
constexpr uint8_t kTagTechnicianName = 0x72;  // 'r'
constexpr uint8_t kTagInstrumentName = 0x74;  // 't'
constexpr uint8_t kTagInstrumentSerial = 0x75;// 'u'

// Equipment tags whose value is text ended by 0x00 and carries nothing.
constexpr bool isIgnoredTextTag(uint8_t tag)
{
    return (tag >= 0x51 && tag <= 0x59) || tag == 0x5E || (tag >= 0x60 && tag <= 0x6F);
}

// Marks a template inside a name of an import buffer; never part of the name.
constexpr uint8_t kTemplateMarker = 0x18;

// Status byte.
constexpr uint8_t kStatusStateMask = 0x03;
constexpr uint8_t kStatusMeasured = 0x10;
constexpr uint8_t kStatusHasSequence = 0x80;

// The missing value or limit, as bits.
constexpr uint32_t kMissingBits = 0xC7C35000u;

// Check entries.
constexpr uint8_t kCodePR = 0xB0;  // 176
constexpr uint8_t kCodeZK = 0xB1;  // 177

// A measurement entry is tag, code, 4 value bytes, format code, unit (1 to 4
// bytes), two 4-byte limits.
constexpr int kUnitMax = 4;
constexpr int kEntryMax = 1 + 1 + 4 + 1 + kUnitMax + 4 + 4;

// How a measurement code is exported: its unit and which limit it carries.
struct CodeRule {
    uint8_t code;
    const char* unit;
    bool noLimits;  // both limits are always missing
    bool minimum;   // the limit is the low one (else the high one)
};

// The measurement codes in the order in which an equipment's entries are
// written; the check entries 176 and 177 follow them.
inline constexpr CodeRule kCodeOrder[] = {
    {129, "OHM", false, false}, {130, "OHM", false, false}, {131, "V", false, false},
    {132, "MOh", false, true},  {133, "MOh", false, true},  {134, "MOh", false, true},
    {141, "mA", false, false},  {135, "mA", false, false},  {136, "mA", false, false},
    {138, "mA", false, false},  {139, "mA", false, false},  {137, "mA", false, false},
    {140, "mA", false, false},  {147, "A", true, false},    {148, "A", true, false},
    {142, "W", true, false},    {143, "VA", true, false},
};

// Rule of a code, or null for a code the export does not know.
constexpr const CodeRule* findCode(uint8_t code)
{
    for (const CodeRule& rule : kCodeOrder)
        if (rule.code == code)
            return &rule;
    return nullptr;
}

}  // namespace tessavo::exportbuf
