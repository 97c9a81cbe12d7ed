// Reads an export buffer (or an import buffer, which shares its markers, tags
// and entry layouts) into a tree: what `tessavo show` prints and what tests read back. Any byte string is
// accepted: reading stops at the first byte that does not fit the layout and
// reports its offset; everything read before it is kept.
//
// Accepted beyond what the decoder writes, because import buffers carry it:
// 0x00 in tag position of customer, place, technician and instrument blocks;
// other text tags there; the technician texts 'p' and 'q'; the one-byte 'Z'
// field and the ignored text tags of equipment; template markers (0x18) in
// names; a technician section without its closer at the end of the buffer;
// no instrument block. Equipment may stand directly in a customer block, as
// the decoder writes it when the image has it there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessavo::codec {

struct BufferEntry {
    size_t offset = 0;  // of the entry's tag
    uint8_t code = 0;
    bool check = false;  // a check entry: only `state` is set
    uint8_t state = 0;
    float value = 0.0f;
    uint8_t format = 0;
    std::string unit;
    float low = 0.0f;
    float high = 0.0f;
};

struct BufferNode {
    enum class Kind { Customer, Place, Equipment };
    Kind kind = Kind::Customer;
    size_t offset = 0;  // of the opening marker
    bool closed = false;
    std::string name;
    bool hasName = false;
    bool isTemplate = false;
    // Fields that carry nothing for the tree: tag and raw value.
    std::vector<std::pair<uint8_t, std::string>> otherFields;
    // Equipment only.
    bool hasTimestamp = false;
    uint8_t timestamp[4] = {};
    bool hasTechnicianRef = false;
    uint8_t technicianRef = 0;
    bool hasStatus = false;
    uint8_t status = 0;
    std::vector<BufferEntry> entries;
    // Customer and place only: places and equipment in buffer order.
    std::vector<BufferNode> children;
};

struct BufferTechnician {
    size_t offset = 0;
    bool closed = false;
    std::string name;
    bool hasName = false;
    std::vector<std::pair<uint8_t, std::string>> otherFields;  // 'p', 'q' and the rest
};

struct BufferTree {
    bool hasCustomerSection = false;
    bool customerSectionClosed = false;
    std::vector<BufferNode> customers;
    bool hasTechnicianSection = false;
    bool technicianSectionClosed = false;
    std::vector<BufferTechnician> technicians;
    bool hasInstrument = false;
    bool instrumentClosed = false;
    std::string instrumentName;
    std::string instrumentSerial;
    // The first place where the bytes stop fitting the layout.
    bool ok = true;
    size_t errorOffset = 0;
    std::string error;
};

// Reads `size` bytes (none when `bytes` is null) into a tree; never fails, the
// tree's `ok`, `errorOffset` and `error` say where the layout stopped fitting.
BufferTree readBuffer(const unsigned char* bytes, size_t size);

// Reads as above, but hands each customer block to `take` as soon as it is
// read whole, instead of keeping it: the tree's customers then hold only one
// the layout stopped inside. What reads a full buffer once, block by block,
// need not hold all of its tree.
BufferTree readBuffer(const unsigned char* bytes, size_t size, const std::function<void(const BufferNode&)>& take);

}  // namespace tessavo::codec
