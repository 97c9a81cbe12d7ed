// The cursor behind BufferCursor: the rules of BufferReader (buffer_reader.cpp),
// item by item, with the same messages.
#include "codec/buffer_stream.h"

#include "codec/export_buffer.h"

#include <cstdio>
#include <cstring>

namespace tessavo::codec {
namespace {

// The depth at which a customer or place block may open nothing further. It also bounds the
// recursion of readOver(), where skipping a block calls next() on a child, which may skip a block
// of its own.
constexpr int kMaxDepth = 64;

std::string hex(uint8_t b)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// The two ranges hold section and block markers: openers in 0x01 to 0x09, closers such as 0xF4 in
// 0xF1 to 0xF9. What is read as a text tag in customer, place and instrument blocks has to lie
// outside both.
bool isMarker(uint8_t b)
{
    return (b >= 0x01 && b <= 0x09) || (b >= 0xF1 && b <= 0xF9);
}

// Builds the bits from the lowest byte up, so the result does not depend on the host's byte order,
// and copies them because the bytes may stand at an unaligned address.
float floatAt(const unsigned char* bytes)
{
    const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// A null buffer counts as empty whatever `size` says, so the first next() returns false with no
// error set.
BufferCursor::BufferCursor(const unsigned char* bytes, size_t size)
    : p_(bytes), n_(bytes == nullptr ? 0 : size), pos_(0), at_(0), kind_(BlockKind::Top), depth_(0)
{
}

// A cursor for the block that `item` opened, over the same buffer. It starts one byte past the
// opening marker and keeps the marker's own offset in at_, which is where a missing closer is
// reported. A customer is level 1 and each place is one level below its parent; other blocks take
// the parent's level unchanged.
BufferCursor::BufferCursor(const BufferCursor& parent, const BufferItem& item)
    : p_(parent.p_), n_(parent.n_), pos_(item.offset + 1), at_(item.offset), kind_(item.block),
      depth_(item.block == BlockKind::Customer ? 1 : item.block == BlockKind::Place ? parent.depth_ + 1 : parent.depth_)
{
}

// Returns false so that a caller can fail and return in one statement. Setting done_ ends the
// iteration, so the error stays the one that stopped this cursor.
bool BufferCursor::fail(size_t at, const std::string& why)
{
    ok_ = false;
    errorOffset_ = at;
    error_ = why;
    done_ = true;
    return false;
}

bool BufferCursor::need(size_t count, size_t fieldAt, const char* what)
{
    // pos_ does not pass n_, so the subtraction cannot wrap, while pos_ + count could overflow.
    // The error names the field's tag, not the place where the bytes ran out.
    if (n_ - pos_ < count)
        return fail(fieldAt, std::string(what) + " is cut short by the end of the buffer");
    return true;
}

// Hands out a view into the buffer without copying, so the buffer must outlive the item. A 0x00
// right at pos_ gives an empty text and still moves the cursor past it; with no bytes left the
// field fails.
bool BufferCursor::text(size_t fieldAt, std::string_view& out)
{
    const void* zero = std::memchr(p_ + pos_, 0, n_ - pos_);
    if (zero == nullptr)
        return fail(fieldAt, "text field has no 0x00 before the end of the buffer");
    const size_t end = static_cast<size_t>(static_cast<const unsigned char*>(zero) - p_);
    out = std::string_view(reinterpret_cast<const char*>(p_ + pos_), end - pos_);
    pos_ = end + 1;
    return true;
}

// Continues after a child block that has been read. The child must have reached its end first: its
// position becomes this cursor's, and from the middle of a block the rest of the child's bytes
// would be taken for the parent's. A child's error becomes the parent's and ends it too.
void BufferCursor::resume(const BufferCursor& child)
{
    pending_ = false;
    pos_ = child.pos_;
    if (!child.ok_)
        fail(child.errorOffset_, child.error_);
}

// The block of the last item, which the caller did not read.
bool BufferCursor::readOver()
{
    // Blocks carry no length, so the only way to find the end of one is to read it. An error
    // inside a skipped block is therefore found as if the caller had read it.
    BufferCursor child(*this, child_);
    BufferItem item;
    while (child.next(item)) {
    }
    resume(child);
    return ok_;
}

// Gives the next item of this block only; the contents of a nested block need a child cursor made
// from its item. False means either the end or an error, which ok_ tells apart, and `item` may
// then hold a half-filled field.
bool BufferCursor::next(BufferItem& item)
{
    // An unread block must be passed first, because pos_ still stands just behind its opening
    // marker.
    if (pending_ && !readOver())
        return false;
    if (done_)
        return false;
    bool more = false;
    switch (kind_) {
    case BlockKind::Top: more = top(item); break;
    case BlockKind::CustomerSection:
        more = section(item, exportbuf::closing(exportbuf::kCustomerSection), exportbuf::kCustomer,
                       BlockKind::Customer, "customer section");
        break;
    case BlockKind::TechnicianSection:
        more = section(item, exportbuf::closing(exportbuf::kTechnicianSection), exportbuf::kTechnician,
                       BlockKind::Technician, "technician section");
        break;
    case BlockKind::Customer:
    case BlockKind::Place: more = block(item); break;
    case BlockKind::Equipment: more = equipment(item); break;
    case BlockKind::Technician: more = technician(item); break;
    case BlockKind::Instrument: more = instrument(item); break;
    }
    if (!more) {
        done_ = true;
        return false;
    }
    if (item.kind == BufferItem::Kind::Block) {
        pending_ = true;
        // A copy, so the block can still be skipped on the next call after the caller has reused
        // `item`.
        child_ = item;
    }
    return true;
}

bool BufferCursor::top(BufferItem& item)
{
    while (pos_ < n_) {
        const size_t at = pos_;
        const uint8_t b = p_[pos_++];
        if (b == 0x00)
            continue;  // padding between sections
        item = BufferItem();
        item.kind = BufferItem::Kind::Block;
        item.offset = at;
        if (b == exportbuf::kCustomerSection)
            item.block = BlockKind::CustomerSection;
        else if (b == exportbuf::kTechnicianSection)
            item.block = BlockKind::TechnicianSection;
        else if (b == exportbuf::kInstrument)
            item.block = BlockKind::Instrument;
        else
            return fail(at, "unexpected byte " + hex(b) + " where a section should begin");
        return true;
    }
    // Running out of bytes between sections is the normal end, so ok_ stays set.
    return false;
}

bool BufferCursor::section(BufferItem& item, uint8_t close, uint8_t member, BlockKind memberKind, const char* name)
{
    const bool customers = kind_ == BlockKind::CustomerSection;
    for (;;) {
        if (pos_ >= n_) {
            // Only the technician section may end with the buffer; closed_ then stays unset, which
            // is how the missing closer shows.
            if (customers)
                return fail(at_, "customer section is not closed (0xF1 missing)");
            return false;  // import buffers may end without the closer
        }
        const size_t here = pos_;
        const uint8_t b = p_[pos_++];
        if (b == close) {
            closed_ = true;
            return false;
        }
        if (b == 0x00)
            continue;
        if (b != member)
            return fail(here, "unexpected byte " + hex(b) + " in the " + name);
        item = BufferItem();
        item.kind = BufferItem::Kind::Block;
        item.offset = here;
        item.block = memberKind;
        return true;
    }
}

// Customers and places share one layout and differ only in their closer, name tag and wording of
// errors.
bool BufferCursor::block(BufferItem& item)
{
    const bool customer = kind_ == BlockKind::Customer;
    const uint8_t close = exportbuf::closing(customer ? exportbuf::kCustomer : exportbuf::kPlace);
    const uint8_t nameTag = customer ? exportbuf::kTagCustomerName : exportbuf::kTagPlaceName;
    const char* what = customer ? "customer block" : "place block";
    for (;;) {
        if (pos_ >= n_)
            return fail(at_, std::string(what) + " is not closed (" + hex(close) + " missing)");
        const size_t here = pos_;
        const uint8_t b = p_[pos_++];
        if (b == close) {
            closed_ = true;
            return false;
        }
        if (b == 0x00)
            continue;
        item = BufferItem();
        item.offset = here;
        if (b == exportbuf::kPlace || b == exportbuf::kEquipment) {
            // For example, a customer at level 1 with 63 places nested in one another reaches
            // level 64; a further place or equipment marker there is refused.
            if (depth_ >= kMaxDepth)
                return fail(here, "blocks nested deeper than " + std::to_string(kMaxDepth) + " levels");
            item.kind = BufferItem::Kind::Block;
            item.block = b == exportbuf::kPlace ? BlockKind::Place : BlockKind::Equipment;
            return true;
        }
        // Without this test a stray closer would pass as a text tag and swallow the bytes up to
        // the next 0x00, hiding where the layout broke.
        if (isMarker(b))
            return fail(here, "unexpected marker " + hex(b) + " in a " + what);
        if (!text(here, item.value))
            return false;
        item.kind = b == nameTag ? BufferItem::Kind::Name : BufferItem::Kind::Field;
        item.tag = b;
        return true;
    }
}

// Field lengths follow from the tag, since raw payload bytes may equal 0xF4 or 0x00. Zero is not
// skipped as padding here but goes through the switch like other tags.
bool BufferCursor::equipment(BufferItem& item)
{
    if (pos_ >= n_)
        return fail(at_, "equipment block is not closed (0xF4 missing)");
    const size_t here = pos_;
    const uint8_t tag = p_[pos_++];
    if (tag == exportbuf::closing(exportbuf::kEquipment)) {
        closed_ = true;
        return false;
    }
    item = BufferItem();
    item.offset = here;
    item.tag = tag;
    switch (tag) {
    case exportbuf::kTagEquipmentName:
        item.kind = BufferItem::Kind::Name;
        return text(here, item.value);
    case exportbuf::kTagIgnoredByte:
        if (!need(1, here, "field 'Z'"))
            return false;
        item.kind = BufferItem::Kind::Field;
        // The value is one raw byte without a terminator, so it may itself be 0x00.
        item.value = std::string_view(reinterpret_cast<const char*>(p_ + pos_), 1);
        ++pos_;
        return true;
    case exportbuf::kTagTimestamp:
        if (!need(4, here, "timestamp"))
            return false;
        item.kind = BufferItem::Kind::Timestamp;
        std::memcpy(item.timestamp, p_ + pos_, 4);
        pos_ += 4;
        return true;
    case exportbuf::kTagTechnicianRef:
        if (!need(1, here, "technician field"))
            return false;
        item.kind = BufferItem::Kind::TechnicianRef;
        item.byte = p_[pos_++];
        return true;
    case exportbuf::kTagStatus:
        if (!need(1, here, "status"))
            return false;
        item.kind = BufferItem::Kind::Status;
        item.byte = p_[pos_++];
        return true;
    case exportbuf::kTagEntry: return entry(item, here);
    default:
        // The length of an unknown field cannot be told, so reading cannot step over it and has to
        // stop.
        if (!exportbuf::isIgnoredTextTag(tag))
            return fail(here, "unknown equipment tag " + hex(tag));
        item.kind = BufferItem::Kind::Field;
        return text(here, item.value);
    }
}

// Reads what follows the entry tag: a code and one state byte for the two check codes, otherwise
// code, value, format, unit, low and high limit. Errors point at the tag, wherever the entry is
// cut.
bool BufferCursor::entry(BufferItem& item, size_t at)
{
    item.kind = BufferItem::Kind::Entry;
    if (!need(1, at, "measurement entry"))
        return false;
    item.code = p_[pos_++];
    if (item.code == exportbuf::kCodePR || item.code == exportbuf::kCodeZK) {
        if (!need(1, at, "check entry"))
            return false;
        item.check = true;
        item.state = p_[pos_++];
        return true;
    }
    // Covers the four bytes of the value and the format byte in one test.
    if (!need(5, at, "measurement entry"))
        return false;
    item.measured = floatAt(p_ + pos_);
    item.format = p_[pos_ + 4];
    pos_ += 5;
    const size_t unit = pos_;
    // The unit ends at a 0x00 or after kUnitMax bytes, in which case no terminator follows and the
    // limits start at once. For 'V', 0x00 the first pass sets "V"; the second moves pos_ to unit +
    // 2 and keeps length 2 - 1 = 1, leaving pos_ on the low limit.
    for (int i = 0; i < exportbuf::kUnitMax; ++i) {
        if (!need(1, at, "measurement entry"))
            return false;
        if (p_[pos_++] == 0) {
            item.unit = std::string_view(reinterpret_cast<const char*>(p_ + unit), pos_ - 1 - unit);
            break;
        }
        item.unit = std::string_view(reinterpret_cast<const char*>(p_ + unit), pos_ - unit);
    }
    if (!need(8, at, "measurement entry"))
        return false;
    item.low = floatAt(p_ + pos_);
    item.high = floatAt(p_ + pos_ + 4);
    pos_ += 8;
    return true;
}

bool BufferCursor::technician(BufferItem& item)
{
    for (;;) {
        // The end of the buffer is an error inside a technician, although the section around it
        // may lack its closer.
        if (pos_ >= n_)
            return fail(at_, "technician block is not closed (0xF8 missing)");
        const size_t field = pos_;
        const uint8_t tag = p_[pos_++];
        if (tag == exportbuf::closing(exportbuf::kTechnician)) {
            closed_ = true;
            return false;
        }
        if (tag == 0x00)
            continue;
        item = BufferItem();
        item.offset = field;
        item.tag = tag;
        if (!text(field, item.value))
            return false;
        item.kind = tag == exportbuf::kTagTechnicianName ? BufferItem::Kind::Name : BufferItem::Kind::Field;
        return true;
    }
}

bool BufferCursor::instrument(BufferItem& item)
{
    for (;;) {
        if (pos_ >= n_)
            return fail(at_, "instrument block is not closed (0xF9 missing)");
        const size_t here = pos_;
        const uint8_t tag = p_[pos_++];
        if (tag == exportbuf::closing(exportbuf::kInstrument)) {
            closed_ = true;
            return false;
        }
        if (tag == 0x00)
            continue;
        if (isMarker(tag))
            return fail(here, "unexpected marker " + hex(tag) + " in the instrument block");
        item = BufferItem();
        item.offset = here;
        item.tag = tag;
        // No text is singled out as a Name here; the caller tells the instrument's fields apart by
        // their tag.
        item.kind = BufferItem::Kind::Field;
        return text(here, item.value);
    }
}

}  // namespace tessavo::codec
