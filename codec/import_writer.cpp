/*
 * Flattens a buffer tree into the tagged byte stream of an import, in one pass from the customers
 * down. Customer and place blocks recurse into their children, equipment is written at the leaves,
 * and each block is closed after all it contains. Names pass through one filter that removes bytes
 * the layout would misread. What is dropped or altered on the way is counted in the caller's
 * report, which can then be put into words.
 */
#include "codec/import_writer.h"

#include "codec/export_buffer.h"

#include <cstring>
#include <map>

namespace tessavo::codec {
namespace {

using exportbuf::closing;

// Codes whose entry adds a bit to the equipment's measurement set.
bool setsMeasurementBit(uint8_t code)
{
    // Decides whether an equipment's entries name a measurement set by themselves. A non-check
    // entry with an unlisted code above 0x80, such as 0x91, is still written but does not count
    // towards this.
    switch (code) {
    case 0xB0: case 0xB1: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F: case 0x90:
    case 0x93: case 0xA9: case 0xAA:
        return true;
    default:
        return false;
    }
}

// Serves one run, which moves the bytes out. The report is held by reference, must outlive the
// writer and is added to, not cleared, so a report used twice holds the sum.
class Writer {
public:
    explicit Writer(ImportWriteReport& report) : report_(report) {}

    std::vector<unsigned char> run(const BufferTree& tree)
    {
        out_.push_back(exportbuf::kCustomerSection);
        for (const BufferNode& customer : tree.customers)
            block(customer);
        out_.push_back(closing(exportbuf::kCustomerSection));
        // The technician section stands right after the customer section.
        out_.push_back(exportbuf::kTechnicianSection);
        // Technicians without a name are passed over, so the first named one is written; with none
        // the section still stands, opened and closed.
        for (const BufferTechnician& t : tree.technicians) {
            if (!t.hasName)
                continue;
            out_.push_back(exportbuf::kTechnician);
            out_.push_back(exportbuf::kTagTechnicianName);
            text(t.name, false);
            out_.push_back(closing(exportbuf::kTechnician));
            break;  // the encoder reads the first block only
        }
        out_.push_back(closing(exportbuf::kTechnicianSection));
        return std::move(out_);
    }

private:
    // A text value and its 0x00. Customer and place text cannot hold the
    // bytes that open child blocks; no name may hold a 0x00 or the template
    // marker, which the template flag writes.
    void text(const std::string& value, bool opensBlocks, bool isTemplate = false)
    {
        // Counts a name once, however many bytes it loses.
        bool changed = false;
        for (const char c : value) {
            const auto b = static_cast<uint8_t>(c);
            // A 0x00 would end the name early. The block-opening bytes are dropped from customer
            // and place names but kept in equipment and technician names.
            if (b == 0x00 || b == exportbuf::kTemplateMarker ||
                (opensBlocks && (b == exportbuf::kPlace || b == exportbuf::kEquipment))) {
                changed = true;
                continue;
            }
            out_.push_back(b);
        }
        if (isTemplate)
            out_.push_back(exportbuf::kTemplateMarker);
        out_.push_back(0x00);
        if (changed)
            ++report_.namesChanged;
    }

    void block(const BufferNode& node)
    {
        const bool customer = node.kind == BufferNode::Kind::Customer;
        const uint8_t marker = customer ? exportbuf::kCustomer : exportbuf::kPlace;
        out_.push_back(marker);
        out_.push_back(customer ? exportbuf::kTagCustomerName : exportbuf::kTagPlaceName);
        text(node.name, true, node.isTemplate);
        // Children go out before the closing byte, which is what keeps the nesting. Equipment
        // directly in a customer is skipped whole, so its values and check states do not show in
        // the other counts.
        for (const BufferNode& child : node.children) {
            if (child.kind != BufferNode::Kind::Equipment)
                block(child);
            else if (customer)
                ++report_.equipmentInCustomer;
            else
                equipment(child);
        }
        out_.push_back(closing(marker));
    }

    void float32(float value)
    {
        // The float's bytes go out in the host's order, while missing() writes low byte first on
        // any host; the two agree on a little-endian one.
        unsigned char bytes[4];
        std::memcpy(bytes, &value, 4);
        out_.insert(out_.end(), bytes, bytes + 4);
    }

    void missing()
    {
        const uint32_t bits = exportbuf::kMissingBits;
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }

    void equipment(const BufferNode& node)
    {
        out_.push_back(exportbuf::kEquipment);
        out_.push_back(exportbuf::kTagEquipmentName);
        text(node.name, false, node.isTemplate);
        if (node.hasTimestamp) {
            out_.push_back(exportbuf::kTagTimestamp);
            out_.insert(out_.end(), node.timestamp, node.timestamp + 4);
        }
        // One entry a code, with the limits of the last one (the encoder keeps
        // the last limit of a code), in the order the codes first appear.
        std::vector<uint8_t> order;
        // Points into node.entries, which stays unchanged while the equipment is written. Entries
        // 0x81 (limits 1 to 2), 0x84, 0x81 (limits 3 to 4) give the order 0x81, 0x84, with 3 to 4
        // written for 0x81.
        std::map<uint8_t, const BufferEntry*> last;
        bool pr = false, zk = false, namesSet = false;
        for (const BufferEntry& e : node.entries) {
            if (e.check) {
                (e.code == exportbuf::kCodePR ? pr : zk) = true;
                if (e.state != 0)
                    ++report_.checkStates;
                continue;
            }
            uint32_t bits = 0;
            // Compared as bits, so a value differing from the missing pattern in a single bit
            // counts as measured. Counting comes before the code filter and the merging, so
            // repeated and ignored entries count too.
            std::memcpy(&bits, &e.value, 4);
            if (bits != exportbuf::kMissingBits)
                ++report_.measuredValues;
            if (e.code <= 0x80)
                continue;  // collected and ignored by the encoder
            // Must precede the assignment below, which creates the key; after it no code would
            // look new.
            if (last.count(e.code) == 0)
                order.push_back(e.code);
            last[e.code] = &e;
            namesSet = namesSet || setsMeasurementBit(e.code);
        }
        for (const uint8_t code : order) {
            const BufferEntry& e = *last[code];
            out_.push_back(exportbuf::kTagEntry);
            out_.push_back(code);
            missing();
            out_.push_back(e.format);
            // A unit shorter than four characters ends in 0x00, one of four has no terminator:
            // "mA" takes three bytes, "MOhm" four.
            size_t unit = 0;
            for (; unit < e.unit.size() && unit < 4 && e.unit[unit] != '\0'; ++unit)
                out_.push_back(static_cast<uint8_t>(e.unit[unit]));
            if (unit < 4)
                out_.push_back(0x00);
            float32(e.low);
            float32(e.high);
        }
        // An equipment the instrument gave a sequence keeps one: a download
        // shows no entry for one without measured values or limits, so the
        // two checks name a measurement set.
        const bool hasSequence = node.hasStatus && (node.status & exportbuf::kStatusHasSequence) != 0;
        // An equipment with a listed code or a check of its own needs no help and is left as it
        // is.
        if (hasSequence && !namesSet && !pr && !zk) {
            pr = zk = true;
            ++report_.sequencesKept;
        }
        // Repeated checks collapse into one entry each, PR before ZK, with state 0 whatever the
        // tree held.
        for (const auto& [present, code] : {std::pair{pr, exportbuf::kCodePR}, std::pair{zk, exportbuf::kCodeZK}}) {
            if (!present)
                continue;
            out_.push_back(exportbuf::kTagEntry);
            out_.push_back(code);
            out_.push_back(0x00);
        }
        if (node.hasStatus) {
            out_.push_back(exportbuf::kTagStatus);
            out_.push_back(node.status);
        }
        out_.push_back(closing(exportbuf::kEquipment));
    }

    ImportWriteReport& report_;
    std::vector<unsigned char> out_;
};

}  // namespace

// Counts of zero are skipped: 2 measured values and 1 check state give "2 measured values, 1 check
// state (written as 0)". sequencesKept is not listed, since nothing was left out there.
std::string ImportWriteReport::leftOut() const
{
    std::string text;
    auto add = [&text](long n, const std::string& what) {
        if (n > 0)
            text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(measuredValues, measuredValues == 1 ? "measured value" : "measured values");
    add(checkStates, checkStates == 1 ? "check state (written as 0)" : "check states (written as 0)");
    add(equipmentInCustomer, "equipment standing directly in a customer (an import has them only in places)");
    add(namesChanged, namesChanged == 1 ? "name lost bytes an import cannot carry"
                                        : "names lost bytes an import cannot carry");
    return text;
}

std::vector<unsigned char> writeImport(const BufferTree& tree, ImportWriteReport* report)
{
    // Takes the counts when the caller wants none; it lives until run has returned.
    ImportWriteReport sink;
    return Writer(report != nullptr ? *report : sink).run(tree);
}

}  // namespace tessavo::codec
