// The technician record: the first technician block of the import buffer,
// always record 0 of the image.
#include "codec/encoder.h"

#include "codec/import_buffer.h"

#include <cstring>

using namespace tessavo;

// Both early returns leave `technician` as the caller passed it. Once a block is found the record
// is filled, even if the buffer ends before the block closes.
void encode_v16::decodeTechMeasDev(Field16& technician, int searchFrom)
{
    const unsigned char* buf = importBytes;
    const int last = importLength - 1;

    // The section starts at the pair 0xF1 0x07.
    readPos = import::findByte(buf, searchFrom < 1 ? 1 : searchFrom, last, import::kCustomerSectionEnd);
    // A 0xF1 followed by another byte isn't the section start, so the search resumes one byte
    // later.
    while (readPos < last && buf[readPos + 1] != import::kTechnicianSection)
        readPos = import::findByte(buf, readPos + 1, last, import::kCustomerSectionEnd);
    if (readPos >= last)
        return;

    // Bytes up to the first technician block are skipped.
    readPos = import::findByte(buf, readPos + 2, last, import::kTechnician);
    if (readPos >= last)
        return;

    std::string first, second, name;
    bool tagExpected = true;
    uint8_t tag = 0;
    while (readPos < last) {
        const uint8_t b = buf[++readPos];
        // The end marker counts only where a tag is expected; inside a value the same byte is read
        // as text.
        if (b == import::kTechnicianEnd && tagExpected)
            break;
        // A 0x00 ends a value whatever its tag, so a field with an unhandled tag is dropped up to
        // its 0x00.
        if (b == 0) {
            tagExpected = true;
        } else if (tagExpected) {
            tag = b;
            tagExpected = false;
        } else if (tag == import::kInspectorFirst) {
            first.push_back(static_cast<char>(czech2kavlo(b)));
        } else if (tag == import::kInspectorSecond) {
            second.push_back(static_cast<char>(czech2kavlo(b)));
        } else if (tag == import::kInspectorName) {
            name.push_back(static_cast<char>(czech2kavlo(b)));
        }
    }

    technician.type = image::kTechnician;
    technician.payload[0] = 0;  // technician number
    // A name of 30 characters keeps 22, in payload[1] to payload[22], and its 0x00 goes to
    // payload[23].
    const size_t length = name.size() < 22 ? name.size() : 22;
    std::memcpy(technician.payload + 1, name.data(), length);
    technician.payload[1 + length] = 0;
    // The first two texts appear only in the log; the record stores just the name.
    logf(" Inspector: %s, %s, %s; ", first.c_str(), second.c_str(), name.c_str());
}
