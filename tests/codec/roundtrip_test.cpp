// Where the formats meet: an export buffer that the decoder wrote is encoded
// and decoded again. The tree, the names (within their lengths and the known
// differences of the character tables), the timestamps and which equipment
// have a sequence come back; the encoded image holds the limits and sequences
// that the measurement entries ask for.
//
// The images have check states 0: a non-zero state takes the bytes after it
// into its entry, which the last test shows.
#include "encoder_support.h"
#include "image_builder.h"

#include "codec/decoder.h"
#include "sim/sample_database.h"

#include <functional>
#include <map>

using namespace enc;
using tessavo::testing::ImageBuilder;
using tessavo::testing::Slot;
using tessavo::testing::stamp;

namespace {

// ---- the export buffer as a tree -------------------------------------------

struct Entry {
    // Codes 0xB0 and 0xB1 are checks and fill `state`; the other codes fill `low` and `high` and
    // leave `state` at 0.
    uint8_t code = 0;
    bool check = false;
    uint8_t state = 0;
    float low = kMissing, high = kMissing;
};

struct Node {
    // The reader sets 'P' and 'E' while it descends; a customer keeps the default.
    char kind = 'C';  // customer, place, equipment
    std::string name;
    bool hasStamp = false;
    uint32_t stamp = 0;
    bool technicianField = false;
    // The top bit tells whether the equipment has a sequence.
    uint8_t status = 0;
    std::vector<Entry> entries;
    // A vector of the type being defined is allowed since C++17, and it lets places nest to any
    // depth.
    std::vector<Node> children;
};

struct Export {
    std::vector<Node> customers;
    // Kept apart from the name, so that a technician with an empty name differs from no technician
    // block.
    bool hasTechnician = false;
    std::string technician;
};

// Reads what the decoder writes; false at the first byte that does not fit.
class Reader {
public:
    explicit Reader(const Bytes& b) : b_(b) {}

    // The sequence is 01, the customers (02 30 name children F2), F1 07, an optional technician
    // (08 72 name F8), then F7 09. On failure `out` keeps the customers that were complete before
    // the mismatch.
    bool read(Export& out)
    {
        if (!expect(0x01))
            return false;
        while (peek() == 0x02) {
            ++at_;
            Node customer;
            if (!expect(0x30) || !text(customer.name) || !children(customer, 0xF2))
                return false;
            out.customers.push_back(std::move(customer));
        }
        if (!expect(0xF1) || !expect(0x07))
            return false;
        if (peek() == 0x08) {
            ++at_;
            out.hasTechnician = true;
            if (!expect(0x72) || !text(out.technician) || !expect(0xF8))
                return false;
        }
        return expect(0xF7) && expect(0x09);
    }

private:
    // The -1 at the end equals no byte value, so `expect` fails and the loops stop there without
    // bounds checks of their own.
    int peek() const { return at_ < b_.size() ? b_[at_] : -1; }
    // Moves on only when the byte matches; after a mismatch the position still points at the
    // offending byte.
    bool expect(uint8_t v)
    {
        if (peek() != v)
            return false;
        ++at_;
        return true;
    }
    bool text(std::string& s)
    {
        // If the buffer ends before a 0, the loop stops at the end and `expect` turns that into a
        // failure.
        while (at_ < b_.size() && b_[at_] != 0)
            s.push_back(static_cast<char>(b_[at_++]));
        return expect(0x00);
    }
    bool f32(float& v)
    {
        if (at_ + 4 > b_.size())
            return false;
        // Copied bytewise because the value can start at any offset, aligned for a float or not.
        std::memcpy(&v, &b_[at_], 4);
        at_ += 4;
        return true;
    }
    // Reads places and equipment until `closer`, which is F2 below a customer and F3 below a
    // place. Places recurse into this method, equipment does not nest. At the end of the buffer
    // the -1 matches no branch and the read fails.
    bool children(Node& owner, uint8_t closer)
    {
        for (;;) {
            const int b = peek();
            if (b == closer) {
                ++at_;
                return true;
            }
            Node node;
            ++at_;
            if (b == 0x03) {
                node.kind = 'P';
                if (!expect(0x20) || !text(node.name) || !children(node, 0xF3))
                    return false;
            } else if (b == 0x04) {
                node.kind = 'E';
                if (!expect(0x50) || !text(node.name) || !equipment(node))
                    return false;
            } else {
                return false;
            }
            // Appended only once its whole block has been read, so a broken block leaves no
            // half-filled node in the tree.
            owner.children.push_back(std::move(node));
        }
    }
    bool equipment(Node& e)
    {
        // One marker byte and four stamp bytes. `peek` does not advance, so the stamp starts at
        // `at_ + 1` and the step is 5.
        if (peek() == 0x5B) {
            if (at_ + 5 > b_.size())
                return false;
            e.hasStamp = true;
            std::memcpy(&e.stamp, &b_[at_ + 1], 4);
            at_ += 5;
        }
        if (peek() == 0x5C) {
            ++at_;
            e.technicianField = expect(0x00);
        }
        while (peek() == 0x5F) {
            ++at_;
            Entry entry;
            if (peek() < 0)
                return false;
            entry.code = b_[at_++];
            // A check entry is the code and a single state byte, whatever the state. The reader
            // therefore stays in step on non-zero states, where the encoder reads on to the next
            // 0x00.
            if (entry.code == 0xB0 || entry.code == 0xB1) {
                entry.check = true;
                if (peek() < 0)
                    return false;
                entry.state = b_[at_++];
            } else {
                // The measured value is read to step over it; the checks in these tests use only
                // the limits.
                float value;
                if (!f32(value) || peek() < 0)
                    return false;
                ++at_;  // format
                // The unit has at most four characters, and a 0 follows only when it is shorter.
                // "ab" takes three bytes, "abcd" takes four with no 0, so expecting a 0 after four
                // characters would misread the limits.
                size_t unit = 0;
                while (unit < 4 && peek() > 0) {
                    ++at_;
                    ++unit;
                }
                if (unit < 4 && !expect(0x00))
                    return false;
                if (!f32(entry.low) || !f32(entry.high))
                    return false;
            }
            e.entries.push_back(entry);
        }
        // Status and closing byte are mandatory, and an unknown byte between the entries also ends
        // up here as a failure.
        if (!expect(0x5D) || peek() < 0)
            return false;
        e.status = b_[at_++];
        return expect(0xF4);
    }

    // A reference, so the buffer must outlive the reader.
    const Bytes& b_;
    size_t at_ = 0;
};

Export parse(const Bytes& bytes)
{
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
    // caller gets the part that was read.
    Export e;
    EXPECT_TRUE(Reader(bytes).read(e)) << "the export buffer does not read as one";
    return e;
}

Bytes exportOf(const PageStore& pages)
{
    decode_v16 decoder(false, &pages, "");
    decoder.setDevice("KAVLO", "S1");
    decoder.decode_data();
    // The decoder is local, so its output is copied out before it goes away.
    return Bytes(decoder.data(), decoder.data() + decoder.length());
}

// Application bytes that the two character tables do not carry through
// unchanged, and what comes back for them.
uint8_t afterRoundTrip(uint8_t b)
{
    // Apply this once for one trip: 0xB5 comes back as 0xBE, but a 0xBE that was there before
    // comes back as 0x9E, so a second pass would change the result again. Bytes not listed are
    // expected unchanged.
    static const std::map<uint8_t, uint8_t> changes = {
        {0xE5, 0xBE}, {0xA5, 0xBC}, {0xA6, 0x8C}, {0xA9, 0x8A}, {0xAB, 0x8D}, {0xAC, 0x8F}, {0xAE, 0x8E},
        {0xB5, 0xBE}, {0xB6, 0x9C}, {0xB7, 0xA1}, {0xB9, 0x9A}, {0xBB, 0x9D}, {0xBE, 0x9E}, {0xF5, 0xF6}};
    const auto it = changes.find(b);
    return it == changes.end() ? b : it->second;
}

std::string afterRoundTrip(const std::string& name)
{
    std::string out;
    for (char c : name)
        out.push_back(static_cast<char>(afterRoundTrip(static_cast<uint8_t>(c))));
    return out;
}

// ---- what the entries of an equipment ask for -------------------------------

struct Asked {
    // In the order of the limit record, so that index i belongs to the four bytes at offset 8 + 4
    // * i.
    float limits[6] = {kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
    int32_t set = 0;  // -1: no sequence
    bool hasLimits() const
    {
        // One limit is enough to require a limit record; with all six missing the equipment must
        // have none.
        for (float l : limits)
            if (!(l == kMissing))
                return true;
        return false;
    }
};

// Folds the entries into one limit row and one bit set. An entry 0x81 with high 0.3 and an entry
// 0x87 with high 3.5 give limits[0] = 0.3, limits[4] = 3.5 and set 0x84.
Asked askedBy(const Node& e)
{
    Asked a;
    uint32_t set = 0;
    for (const Entry& entry : e.entries) {
        // Codes 0x84 to 0x86 give their lower limit, the other limit codes their upper one. Five
        // codes share limits[4] but have a bit each: when two of them occur, both bits stay and
        // the later entry's limit wins. A code without a branch changes nothing.
        const uint8_t k = entry.code;
        if (k == 0xB0)
            set |= 0x1;
        else if (k == 0xB1)
            set |= 0x2;
        else if (k == 0x81)
            a.limits[0] = entry.high, set |= 0x4;
        else if (k == 0x82)
            a.limits[1] = entry.high, set |= 0x8;
        else if (k == 0x83)
            a.limits[2] = entry.high, set |= 0x10;
        else if (k >= 0x84 && k <= 0x86)
            a.limits[3] = entry.low, set |= 0x20;
        else if (k == 0x87)
            a.limits[4] = entry.high, set |= 0x80;
        else if (k == 0x88)
            a.limits[4] = entry.high, set |= 0x100;
        else if (k == 0x8A)
            a.limits[4] = entry.high, set |= 0x200;
        else if (k == 0x8B)
            a.limits[4] = entry.high, set |= 0x400;
        else if (k == 0x8C)
            a.limits[4] = entry.high, set |= 0x8000;
        else if (k == 0x8D)
            a.limits[5] = entry.high, set |= 0x40;
        else if (k == 0x89)
            set |= 0x4000;
        else if (k == 0x93)
            set |= 0x10000;
        else if (k == 0x8E || k == 0x8F)
            set |= 0x20000;
    }
    // The status decides, not the entries: with the top bit clear the result is -1 even when the
    // entries have set bits.
    a.set = e.status < 0x80 ? -1 : static_cast<int32_t>(set);
    return a;
}

// ---- the checks ---------------------------------------------------------------

void expectSameTree(const Node& before, const Node& after, const std::string& path)
{
    SCOPED_TRACE(path);
    EXPECT_EQ(after.kind, before.kind);
    // `before` already holds application bytes, so the expected name is the old one with the table
    // changes applied once.
    EXPECT_EQ(after.name, afterRoundTrip(before.name));
    if (before.kind == 'E') {
        EXPECT_EQ(after.hasStamp, before.hasStamp);
        EXPECT_EQ(after.stamp, before.stamp);
        EXPECT_EQ(after.technicianField, before.technicianField);
        // The lower seven status bits are left out of the comparison, as are the entries; those
        // are checked through the records they ask for.
        EXPECT_EQ(after.status & 0x80, before.status & 0x80) << "sequence";
    }
    // Must stop here on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(after.children.size(), before.children.size());
    for (size_t i = 0; i < before.children.size(); ++i)
        expectSameTree(before.children[i], after.children[i], path + "/" + before.children[i].name);
}

// Walks the export in buffer order beside the image's record numbers.
void expectRecordsAsAsked(const Export& before, const PageStore& image)
{
    // Number and set come from byte 8 and the four bytes at 9, where the image builder's
    // `sequence` also puts them.
    std::map<int, uint32_t> sequenceSets;  // sequence number -> set
    for (const auto& entry : image) {
        const Record r = record(image, entry.first);
        if (r.type == 8)
            sequenceSets[r.bytes[8]] = r.u32At(9);
    }
    std::set<uint32_t> wanted;
    // The number of the record being visited, counted depth first from 1. A customer 1 with place
    // 2 and equipment 3 has that equipment's limits in record 4, and the next equipment in record
    // 5.
    int counter = 1;
    // A std::function, because the lambda calls itself by name. The counter is shared by reference
    // across all levels.
    std::function<void(const Node&)> walk = [&](const Node& node) {
        const int number = counter;
        const Record r = record(image, number);
        SCOPED_TRACE("record " + std::to_string(number) + " '" + node.name + "'");
        // Customers and places share record type 1; their kind shows only in their position.
        if (node.kind != 'E') {
            EXPECT_EQ(r.type, 1);
            for (const Node& child : node.children) {
                ++counter;
                walk(child);
            }
            return;
        }
        EXPECT_EQ(r.type, 2);
        const Asked asked = askedBy(node);
        // The limit record directly follows its equipment and is its first child. The counter has
        // to step over it, or all later record numbers would be off by one.
        if (asked.hasLimits()) {
            ++counter;
            ASSERT_EQ(r.links.child, counter);
            const Record limits = record(image, counter);
            EXPECT_EQ(limits.type, 6);
            // Compared as bit patterns, so a limit must come through exactly and a missing one
            // must be stored as the same missing value.
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(limits.u32At(8 + 4 * i), [&] {
                    uint32_t bits;
                    std::memcpy(&bits, &asked.limits[i], 4);
                    return bits;
                }()) << "limit " << i;
        } else {
            EXPECT_EQ(r.links.child, kNone);
        }
        // Both -1 (no sequence) and 0 (a sequence flag, but no entry that sets a bit) must leave
        // the sequence number at 0xFF.
        if (asked.set > 0) {
            wanted.insert(static_cast<uint32_t>(asked.set));
            // Checked first because `[]` below would insert an absent number and so distort the
            // final count.
            ASSERT_EQ(sequenceSets.count(r.bytes[12]), 1u);
            EXPECT_EQ(sequenceSets[r.bytes[12]], static_cast<uint32_t>(asked.set));
        } else {
            EXPECT_EQ(r.bytes[12], 0xFF);
        }
    };
    for (const Node& customer : before.customers) {
        walk(customer);
        // After a walk the counter stands on the last record used, so the next customer is one
        // further.
        ++counter;
    }
    // With each wanted set found above, equal counts mean that no sequence is left over and no set
    // is stored under two numbers.
    EXPECT_EQ(sequenceSets.size(), wanted.size());
}

// Adds to the caller's counters, which must start at 0.
void countEquipment(const Node& node, int& all, int& withSequence)
{
    if (node.kind == 'E') {
        ++all;
        if (node.status & 0x80) {
            ++withSequence;
            // The import buffer names a sequence only through the entries.
            EXPECT_FALSE(node.entries.empty()) << node.name << ": a sequence without entries cannot come back";
        }
    }
    for (const Node& child : node.children)
        countEquipment(child, all, withSequence);
}

// Exports `source`, encodes that export into a new image, checks its records against the first
// export, then exports it again and compares the two trees. `source` must have check states 0 for
// the trees to match.
void roundTrip(const PageStore& source, int minimumEquipment)
{
    const Bytes first = exportOf(source);
    const Export before = parse(first);

    int equipment = 0, withSequence = 0;
    for (const Node& c : before.customers)
        countEquipment(c, equipment, withSequence);
    // Guards against an empty export, which would pass the later comparisons without testing
    // anything. The next two lines likewise demand equipment both with and without a sequence.
    ASSERT_GE(equipment, minimumEquipment);
    EXPECT_GT(withSequence, 0);
    EXPECT_LT(withSequence, equipment);

    std::vector<std::string> warnings;
    const PageStore image = encode(first, &warnings);
    // The message is evaluated only on failure, when the list is not empty, so `front` has an
    // element.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_TRUE(linksAreSound(image));
    expectRecordsAsAsked(before, image);

    const Export after = parse(exportOf(image));
    EXPECT_EQ(after.hasTechnician, before.hasTechnician);
    EXPECT_EQ(after.technician, afterRoundTrip(before.technician));
    ASSERT_EQ(after.customers.size(), before.customers.size());
    for (size_t i = 0; i < before.customers.size(); ++i)
        expectSameTree(before.customers[i], after.customers[i], before.customers[i].name);
}

// Takes the pages by value and returns the changed set. Type 2 is equipment and byte 13 holds its
// check flags; records shorter than 32 bytes are passed through as they are.
PageStore withoutCheckStates(PageStore pages)
{
    for (auto& entry : pages)
        if (entry.second.length == 32 && entry.second.data[0] == 2)
            entry.second.data[13] = 0;
    return pages;
}

}  // namespace

TEST_F(EncoderTest, TheEmulatorsSampleDatabaseComesBack)
{
    roundTrip(withoutCheckStates(tessavo::sim::sampleImage()), 20);
}

TEST_F(EncoderTest, AFullImageComesBack)
{
    // A customer has four halls with 12 equipment each, 48 in all, so this minimum needs at least
    // 21 customers. Every third equipment has number 255 for no sequence, which supplies both
    // kinds.
    roundTrip(withoutCheckStates(tessavo::testing::fullImage().store()), 1000);
}

// Names at their length limits and with the letters the tables change,
// equipment straight below a customer, equipment on the deepest level the
// decoder reads (four places below the customer), an empty name,
// several limit records in one chain.
TEST_F(EncoderTest, AHandBuiltImageWithTheAwkwardCasesComesBack)
{
    ImageBuilder b;
    // The 23 characters fill bytes 9 to 31, so there is no room for a 0 after them.
    b.technician(0, 3, "Technik \xB5\xA9\xE8 0123456789a");  // ľ, Š, č; 23 characters, 22 read
    // Number 0 is a usable sequence number, named by equipment 30 below; 255 stands for none.
    b.sequence(1, 0, 0x7, "Seq");
    // The name ends at byte 27 and bytes 28 to 31 stay 0xFF, so only the length limit can end it.
    b.place(10, "Customer \xB5\xAE twenty!!", false);  // 20 characters, no 0 after them
    b.place(11, "");
    b.place(12, "Direct");
    b.chain(kNone, {10, 11, 12});
    b.place(20, "L1 \xA5\xE5\xF5\xB9").place(21, "L2").place(22, "L3").place(23, "L4");
    // Chains come after the records, because `record` resets all links of a page and `chain` needs
    // its pages to exist.
    b.chain(10, {20}).chain(20, {21}).chain(21, {22}).chain(22, {23});
    // 17 characters from byte 14 leave exactly byte 31 for the 0.
    b.equipment(30, "Seventeen chars!!", stamp(2024, 1, 2, 3, 4, 5), 0);
    b.measurement(31, {Slot{123, 2, 1}, Slot{4520, 1, 4}, Slot{350, 2, 6}});
    b.limits(32, 0.3f, 0.5f, 4.0f, 2.0f, 3.5f);
    b.measurement(33, {Slot{77, 2, 1}, Slot{15, 2, 8}});
    b.limits(34, 0.2f, 0.5f, 4.0f, 1.0f, 9.0f);
    b.chain(30, {31, 32, 33, 34});
    b.equipment(35, "", stamp(2023, 12, 31, 23, 59, 59));  // no sequence, no chain
    b.equipment(36, "No limits", stamp(2022, 6, 1, 0, 0, 0), 5);
    b.measurement(37, {Slot{1000, 1, 14}, Slot{12, 1, 15}});
    b.chain(36, {37});
    // `chain` sets parent, prev and next of its members but not their child, so equipment 30 and
    // 36 keep the chains attached above.
    b.chain(23, {30, 35, 36});
    b.equipment(40, "Under a customer", stamp(2021, 2, 3, 4, 5, 6), 1);
    b.measurement(41, {Slot{5, 1, 3}});
    b.chain(40, {41});
    b.place(42, "Beside it");
    // Equipment and a place as siblings, directly below a customer.
    b.chain(12, {40, 42});
    // Pages 30, 35, 36 and 40 are the four equipment, so losing one in the first export already
    // fails.
    roundTrip(b.store(), 4);
}

// A check state other than 0 ends its entry only at the next 0x00 byte: with
// state 2 on the "ZK" check the rest of the equipment block and the next
// equipment's opening are taken into the entry, and the next equipment's
// fields are read as this equipment's.
TEST_F(EncoderTest, ANonZeroCheckStateSwallowsTheFollowingBytes)
{
    ImageBuilder b;
    b.technician(0, 1, "T");
    b.place(1, "C");
    b.chain(kNone, {1});
    b.place(2, "P");
    b.chain(1, {2});
    b.equipment(3, "First", stamp(2024, 1, 1, 1, 1, 1), 255, 0x20);  // ZK in state 2
    b.measurement(4, {Slot{12, 2, 1}});
    b.chain(3, {4});
    b.equipment(5, "Second", stamp(2025, 5, 5, 5, 5, 5), 255);
    b.measurement(6, {Slot{34, 2, 2}});
    b.chain(5, {6});
    b.chain(2, {3, 5});
    const Bytes exported = exportOf(b.store());
    const Export before = parse(exported);
    // The reader takes one state byte and still sees both equipment, which shows that the export
    // is intact before it is encoded.
    ASSERT_EQ(before.customers[0].children[0].children.size(), 2u);
    // The check is the last entry of "First". After its state come 5D, the status, F4, 04, 50 and
    // the name "Second" with its 0x00, where the encoder's entry ends; the next byte is the 5B of
    // the second stamp.
    EXPECT_EQ(before.customers[0].children[0].children[0].entries.back().state, 2);

    std::vector<std::string> warnings;
    const PageStore image = encode(exported, &warnings);
    const Export after = parse(exportOf(image));
    const Node& place = after.customers[0].children[0];
    // "Second" has lost its opening and name to the entry, so one equipment remains: the first
    // name with the second stamp.
    ASSERT_EQ(place.children.size(), 1u);
    EXPECT_EQ(place.children[0].name, "First");
    EXPECT_EQ(place.children[0].stamp, stamp(2025, 5, 5, 5, 5, 5));
    EXPECT_TRUE(linksAreSound(image));
}
