// The reader of export and import buffers behind `readBuffer`.
#include "codec/buffer_reader.h"

#include "codec/export_buffer.h"

#include <cstdio>
#include <cstring>

namespace tessavo::codec {
namespace {

// Decodes a tagged byte buffer in one forward pass and builds a BufferTree from it. The run loop
// looks at a marker byte and hands over to the reader for that section, which loops until its
// closing marker; customer and place blocks recurse for nested blocks. All the readers share one
// cursor, pos_, and write straight into the caller's tree. A false return means the failure is
// already recorded in the tree, so callers just unwind, leaving in place whatever was read before
// it.
class BufferReader {
public:
    BufferReader(const unsigned char* bytes, size_t size, BufferTree& tree,
                 const std::function<void(const BufferNode&)>* take = nullptr)
        : p_(bytes), n_(size), tree_(tree), take_(take)
    {
    }

    void run()
    {
        while (pos_ < n_) {
            // Taken before the cursor moves, so offsets stored in nodes and errors point at the
            // marker byte itself rather than at the byte after it.
            const size_t at = pos_;
            const uint8_t b = p_[pos_++];
            bool fine = true;
            if (b == 0x00)
                continue;  // padding between sections
            if (b == exportbuf::kCustomerSection)
                fine = customerSection(at);
            else if (b == exportbuf::kTechnicianSection)
                fine = technicianSection();
            else if (b == exportbuf::kInstrument)
                fine = instrument(at);
            else
                fine = fail(at, "unexpected byte " + hex(b) + " where a section should begin");
            // There is no resynchronising after a failure: the cursor may be in the middle of a
            // field, where any byte could look like a marker.
            if (!fine)
                return;
        }
    }

private:
    // Bounds the recursion in block, so a buffer made of endless opening markers cannot exhaust
    // the stack. A customer is depth 1, so places can occupy depths 2 to 64, and a block at depth
    // 64 may hold neither places nor equipment.
    static constexpr int kMaxDepth = 64;

    static std::string hex(uint8_t b)
    {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", b);
        return text;
    }

    bool fail(size_t at, const std::string& why)
    {
        // Only the first failure is kept, as it lies closest to the cause. The result is always
        // false so that a reader can report and leave in one return statement.
        if (tree_.ok) {
            tree_.ok = false;
            tree_.errorOffset = at;
            tree_.error = why;
        }
        return false;
    }

    bool need(size_t count, size_t fieldAt, const char* what)
    {
        // Compares against the bytes left instead of computing pos_ + count, which could wrap. The
        // subtraction cannot underflow because pos_ never passes n_. With n_ 10 and pos_ 7, a
        // count of 3 passes and 4 fails.
        if (n_ - pos_ < count)
            return fail(fieldAt, std::string(what) + " is cut short by the end of the buffer");
        return true;
    }

    // A text value: the bytes up to the next 0x00, which is consumed.
    bool text(size_t fieldAt, std::string& out)
    {
        // The search covers only the unread bytes. With the cursor at the end its length is zero,
        // nothing is found and the field fails; a 0x00 right at the cursor gives a valid empty
        // text.
        const void* zero = std::memchr(p_ + pos_, 0, n_ - pos_);
        if (zero == nullptr)
            return fail(fieldAt, "text field has no 0x00 before the end of the buffer");
        const size_t end = static_cast<size_t>(static_cast<const unsigned char*>(zero) - p_);
        out.assign(reinterpret_cast<const char*>(p_ + pos_), end - pos_);
        pos_ = end + 1;
        return true;
    }

    static void takeName(const std::string& raw, std::string& name, bool& isTemplate)
    {
        name.clear();
        // The template marker may stand anywhere in the raw name; it is dropped from the stored
        // name and only sets the flag. The cast is needed because char may be signed, and a byte
        // above 0x7F would then compare as negative.
        for (const char c : raw) {
            if (static_cast<uint8_t>(c) == exportbuf::kTemplateMarker)
                isTemplate = true;
            else
                name.push_back(c);
        }
    }

    static bool isMarker(uint8_t b)
    {
        // Low values open blocks and the matching 0xF1 to 0xF9 values close them, so neither range
        // can serve as a field tag where this check is used.
        return (b >= 0x01 && b <= 0x09) || (b >= 0xF1 && b <= 0xF9);
    }

    bool customerSection(size_t at)
    {
        tree_.hasCustomerSection = true;
        for (;;) {
            if (pos_ >= n_)
                return fail(at, "customer section is not closed (0xF1 missing)");
            const size_t here = pos_;
            const uint8_t b = p_[pos_++];
            if (b == exportbuf::closing(exportbuf::kCustomerSection)) {
                tree_.customerSectionClosed = true;
                return true;
            }
            if (b == 0x00)
                continue;
            if (b != exportbuf::kCustomer)
                return fail(here, "unexpected byte " + hex(b) + " in the customer section");
            // Added before parsing, so a customer that fails halfway stays in the tree with closed
            // not set by this reader.
            tree_.customers.emplace_back();
            if (!block(tree_.customers.back(), BufferNode::Kind::Customer, here, 1))
                return false;
            // In streaming mode each complete customer is handed over and then removed, so memory
            // holds one customer at a time. The node dies at pop_back, so the callback must copy
            // anything it wants to keep. A customer that failed is never handed over.
            if (take_ != nullptr) {
                (*take_)(tree_.customers.back());
                tree_.customers.pop_back();
            }
        }
    }

    // A customer or place block after its opening marker.
    bool block(BufferNode& node, BufferNode::Kind kind, size_t at, int depth)
    {
        node.kind = kind;
        node.offset = at;
        const bool customer = kind == BufferNode::Kind::Customer;
        const uint8_t close = exportbuf::closing(customer ? exportbuf::kCustomer : exportbuf::kPlace);
        const uint8_t nameTag = customer ? exportbuf::kTagCustomerName : exportbuf::kTagPlaceName;
        const char* what = customer ? "customer block" : "place block";
        for (;;) {
            if (pos_ >= n_)
                return fail(at, std::string(what) + " is not closed (" + hex(close) + " missing)");
            const size_t here = pos_;
            const uint8_t b = p_[pos_++];
            if (b == close) {
                node.closed = true;
                // The closer ends the child list, so spare vector capacity can be given back.
                node.children.shrink_to_fit();
                return true;
            }
            if (b == 0x00)
                continue;
            if (b == exportbuf::kPlace || b == exportbuf::kEquipment) {
                if (depth >= kMaxDepth)
                    return fail(here, "blocks nested deeper than " + std::to_string(kMaxDepth) + " levels");
                node.children.emplace_back();
                // This reference stays valid during the nested call, because that call grows only
                // the child's own vectors and not node.children.
                BufferNode& child = node.children.back();
                const bool fine = b == exportbuf::kPlace ? block(child, BufferNode::Kind::Place, here, depth + 1)
                                                         : equipment(child, here);
                if (!fine)
                    return false;
                continue;
            }
            // The block's own closer and the child openers were handled above, so a marker
            // reaching this point is misplaced. Without the check it would be taken as a tag and
            // swallow bytes up to the next 0x00 as text.
            if (isMarker(b))
                return fail(here, "unexpected marker " + hex(b) + " in a " + what);
            std::string value;
            if (!text(here, value))
                return false;
            if (b == nameTag) {
                takeName(value, node.name, node.isTemplate);
                node.hasName = true;
            } else {
                // Unrecognised tags are kept with their text in buffer order, so they do not stop
                // the read.
                node.otherFields.emplace_back(b, value);
            }
        }
    }

    static float floatAt(const unsigned char* bytes)
    {
        // Builds the value from little-endian bytes whatever the host's byte order: 00 00 80 3F
        // becomes 0x3F800000, which is 1.0. Widening before the shift keeps the top byte out of a
        // signed int, and memcpy reinterprets the bits without breaking aliasing rules.
        const uint32_t bits = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    bool equipment(BufferNode& node, size_t at)
    {
        node.kind = BufferNode::Kind::Equipment;
        node.offset = at;
        for (;;) {
            if (pos_ >= n_)
                return fail(at, "equipment block is not closed (0xF4 missing)");
            const size_t here = pos_;
            // Unlike the other blocks, this one has no skip for 0x00; a zero goes through the
            // switch like any other tag.
            const uint8_t tag = p_[pos_++];
            if (tag == exportbuf::closing(exportbuf::kEquipment)) {
                node.closed = true;
                // A tree of a full buffer holds thousands of these: no spare room.
                node.entries.shrink_to_fit();
                return true;
            }
            std::string value;
            switch (tag) {
            case exportbuf::kTagEquipmentName:
                if (!text(here, value))
                    return false;
                takeName(value, node.name, node.isTemplate);
                node.hasName = true;
                break;
            case exportbuf::kTagIgnoredByte:
                if (!need(1, here, "field 'Z'"))
                    return false;
                // The explicit length of one keeps the byte even when it is 0x00.
                node.otherFields.emplace_back(tag, std::string(1, static_cast<char>(p_[pos_++])));
                break;
            case exportbuf::kTagTimestamp:
                if (!need(4, here, "timestamp"))
                    return false;
                std::memcpy(node.timestamp, p_ + pos_, 4);
                node.hasTimestamp = true;
                pos_ += 4;
                break;
            case exportbuf::kTagTechnicianRef:
                if (!need(1, here, "technician field"))
                    return false;
                node.technicianRef = p_[pos_++];
                node.hasTechnicianRef = true;
                break;
            case exportbuf::kTagStatus:
                if (!need(1, here, "status"))
                    return false;
                node.status = p_[pos_++];
                node.hasStatus = true;
                break;
            case exportbuf::kTagEntry:
                if (!entry(node, here))
                    return false;
                break;
            default:
                // Fields here differ in length and layout, so an unknown tag gives no way to find
                // where its value ends. Only tags known to carry text can be stepped over.
                if (!exportbuf::isIgnoredTextTag(tag))
                    return fail(here, "unknown equipment tag " + hex(tag));
                if (!text(here, value))
                    return false;
                node.otherFields.emplace_back(tag, value);
                break;
            }
        }
    }

    bool entry(BufferNode& node, size_t at)
    {
        // Filled locally and pushed only once complete, so a truncated entry never reaches the
        // node.
        BufferEntry e;
        e.offset = at;
        if (!need(1, at, "measurement entry"))
            return false;
        e.code = p_[pos_++];
        // These two codes use a short form: one state byte follows the code, with no value, unit
        // or limits.
        if (e.code == exportbuf::kCodePR || e.code == exportbuf::kCodeZK) {
            if (!need(1, at, "check entry"))
                return false;
            e.check = true;
            e.state = p_[pos_++];
            node.entries.push_back(e);
            return true;
        }
        // Four bytes of float plus one format byte, checked together before either is read.
        if (!need(5, at, "measurement entry"))
            return false;
        e.value = floatAt(p_ + pos_);
        e.format = p_[pos_ + 4];
        pos_ += 5;
        // The unit ends at a 0x00 or after kUnitMax bytes, whichever comes first. A unit of full
        // length has no terminator, so the next byte already belongs to the low limit. If the
        // maximum allows it, "mA" takes three bytes including its 0x00, making the entry 1 + 5 + 3
        // + 8 = 17 bytes after the tag.
        for (int i = 0; i < exportbuf::kUnitMax; ++i) {
            if (!need(1, at, "measurement entry"))
                return false;
            const uint8_t c = p_[pos_++];
            if (c == 0)
                break;
            e.unit.push_back(static_cast<char>(c));
        }
        if (!need(8, at, "measurement entry"))
            return false;
        e.low = floatAt(p_ + pos_);
        e.high = floatAt(p_ + pos_ + 4);
        pos_ += 8;
        node.entries.push_back(e);
        return true;
    }

    bool technicianSection()
    {
        tree_.hasTechnicianSection = true;
        for (;;) {
            // Running out is accepted only here, between technicians; inside a technician block it
            // is an error. The closed flag is not set on this path, so callers can tell the two
            // endings apart.
            if (pos_ >= n_)
                return true;  // import buffers may end without the closer
            const size_t here = pos_;
            const uint8_t b = p_[pos_++];
            if (b == exportbuf::closing(exportbuf::kTechnicianSection)) {
                tree_.technicianSectionClosed = true;
                return true;
            }
            if (b == 0x00)
                continue;
            if (b != exportbuf::kTechnician)
                return fail(here, "unexpected byte " + hex(b) + " in the technician section");
            tree_.technicians.emplace_back();
            BufferTechnician& technician = tree_.technicians.back();
            technician.offset = here;
            for (;;) {
                if (pos_ >= n_)
                    return fail(here, "technician block is not closed (0xF8 missing)");
                const size_t field = pos_;
                const uint8_t tag = p_[pos_++];
                if (tag == exportbuf::closing(exportbuf::kTechnician)) {
                    technician.closed = true;
                    // Leaves only the inner loop; the outer one then looks for another technician
                    // or the section's closer.
                    break;
                }
                if (tag == 0x00)
                    continue;
                std::string value;
                if (!text(field, value))
                    return false;
                if (tag == exportbuf::kTagTechnicianName) {
                    technician.name = value;
                    technician.hasName = true;
                } else {
                    technician.otherFields.emplace_back(tag, value);
                }
            }
        }
    }

    bool instrument(size_t at)
    {
        tree_.hasInstrument = true;
        for (;;) {
            if (pos_ >= n_)
                return fail(at, "instrument block is not closed (0xF9 missing)");
            const size_t here = pos_;
            const uint8_t tag = p_[pos_++];
            if (tag == exportbuf::closing(exportbuf::kInstrument)) {
                tree_.instrumentClosed = true;
                return true;
            }
            if (tag == 0x00)
                continue;
            if (isMarker(tag))
                return fail(here, "unexpected marker " + hex(tag) + " in the instrument block");
            std::string value;
            // The text is read even for tags that are not stored, since that is what moves the
            // cursor to the next field. A repeated name or serial replaces the earlier one.
            if (!text(here, value))
                return false;
            if (tag == exportbuf::kTagInstrumentName)
                tree_.instrumentName = value;
            else if (tag == exportbuf::kTagInstrumentSerial)
                tree_.instrumentSerial = value;
        }
    }

    const unsigned char* p_;
    size_t n_;
    // Index of the next unread byte. Every reader checks the remaining length before advancing it,
    // which keeps it at or below n_.
    size_t pos_ = 0;
    BufferTree& tree_;
    // Not owned; must outlive run. Null means customers stay in the tree.
    const std::function<void(const BufferNode&)>* take_;
};

}  // namespace

BufferTree readBuffer(const unsigned char* bytes, size_t size)
{
    BufferTree tree;
    // With size zero the loop never runs, so a null pointer is never read and the tree comes back
    // as constructed.
    if (bytes == nullptr)
        size = 0;
    BufferReader(bytes, size, tree).run();
    return tree;
}

BufferTree readBuffer(const unsigned char* bytes, size_t size, const std::function<void(const BufferNode&)>& take)
{
    BufferTree tree;
    if (bytes == nullptr)
        size = 0;
    // An empty std::function would throw when called, so it is turned into a null pointer and
    // customers are collected in the tree as in the other overload.
    BufferReader(bytes, size, tree, take ? &take : nullptr).run();
    return tree;
}

}  // namespace tessavo::codec
