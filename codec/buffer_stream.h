// Reads an export or import buffer in place, one item of one block at a time,
// for what must not hold a tree of it: a buffer of one customer with thousands
// of equipment, or of one equipment with thousands of entries, costs no more
// than a buffer of many small customers. It reads exactly as readBuffer does:
// the same items in the same order, and the same first place where the bytes
// stop fitting the layout, with the same message.
//
// A cursor walks the items of its own block; a block inside it is one item,
// which the caller reads with a cursor of its own and then hands back with
// resume(), or leaves to next(), which reads over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessavo::codec {

enum class BlockKind { Top, CustomerSection, Customer, Place, Equipment, TechnicianSection, Technician, Instrument };

struct BufferItem {
    enum class Kind { Block, Name, Field, Timestamp, TechnicianRef, Status, Entry };
    Kind kind = Kind::Field;
    size_t offset = 0;                 // of its marker or tag
    BlockKind block = BlockKind::Top;  // Block: which one it opens
    uint8_t tag = 0;                   // Name and Field: the tag
    std::string_view value;            // Name and Field: the raw bytes (a name with its template markers)
    uint8_t byte = 0;                  // TechnicianRef and Status
    uint8_t timestamp[4] = {};         // Timestamp
    // Entry: as BufferEntry has it.
    uint8_t code = 0;
    bool check = false;
    uint8_t state = 0;
    float measured = 0.0f;
    uint8_t format = 0;
    std::string_view unit;
    float low = 0.0f;
    float high = 0.0f;
};

class BufferCursor {
public:
    // The top level of `size` bytes (none when `bytes` is null): its sections.
    BufferCursor(const unsigned char* bytes, size_t size);
    // The block that `item`, the last item `parent` gave, opens.
    BufferCursor(const BufferCursor& parent, const BufferItem& item);

    // The next item of this block; false at its end (closed() tells whether a
    // closing marker ended it) or where the layout stops fitting (ok() false).
    bool next(BufferItem& item);
    // Goes on after the block of the last item, which `child` read.
    void resume(const BufferCursor& child);

    bool closed() const { return closed_; }
    bool ok() const { return ok_; }
    size_t errorOffset() const { return errorOffset_; }
    const std::string& error() const { return error_; }

private:
    bool fail(size_t at, const std::string& why);
    bool need(size_t count, size_t fieldAt, const char* what);
    bool text(size_t fieldAt, std::string_view& out);
    bool readOver();
    bool top(BufferItem& item);
    bool section(BufferItem& item, uint8_t close, uint8_t member, BlockKind memberKind, const char* name);
    bool block(BufferItem& item);
    bool equipment(BufferItem& item);
    bool entry(BufferItem& item, size_t at);
    bool technician(BufferItem& item);
    bool instrument(BufferItem& item);

    const unsigned char* p_;
    size_t n_;
    size_t pos_;
    size_t at_;  // the opening marker
    BlockKind kind_;
    int depth_;
    bool closed_ = false;
    bool done_ = false;
    bool pending_ = false;  // the last item opened a block not yet read
    BufferItem child_;
    bool ok_ = true;
    size_t errorOffset_ = 0;
    std::string error_;
};

}  // namespace tessavo::codec
