// The walk below the customers: places and equipment, measurement chains with
// their kinds, scales and limits, the entry order, and the bounds that keep a
// hostile image from looping, recursing deeply or overflowing the buffer.
#include "codec/decoder.h"

#include "codec/buffer_reader.h"
#include "tests/codec/decoder_test.h"
#include "tests/codec/image_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <optional>

namespace {

using namespace tessavo::testing;
using tessavo::codec::BufferEntry;
using tessavo::codec::BufferNode;
using tessavo::codec::BufferTree;
using tessavo::codec::readBuffer;
namespace img = tessavo::image;
namespace xb = tessavo::exportbuf;
constexpr int kNone = img::kNoLink;
// The value a limit has when none applies; it is written to the export like any other float.
constexpr float kMissing = img::kMissing;

// Parses the export back into a tree, so a test can ask for a node or an entry without spelling
// out every byte.
BufferTree read(const Decoded& out)
{
    return readBuffer(out.bytes.data(), out.bytes.size());
}

// The export of one customer (page 1) holding one equipment (page 2) whose
// measurement chain is `chain` (pages the caller filled).
Decoded decodeEquipment(ImageBuilder image, const std::vector<int>& chain, uint8_t checks = 0,
                        uint8_t sequence = 255)
{
    // Pages 1 and 2 are filled here, so callers must start their own records at page 3. The image
    // is passed by value, which leaves the caller's copy unlinked.
    image.place(1, "C").equipment(2, "E", 0, sequence, checks);
    image.chain(kNone, {1}).chain(1, {2});
    // An empty list leaves the equipment without a child, and it is then exported without check
    // entries.
    if (!chain.empty())
        image.chain(2, chain);
    return decode(image.store());
}

// The reference points into the tree, so the tree must outlive it.
const BufferNode& onlyEquipment(const BufferTree& tree)
{
    // Static storage keeps the reference valid when the tree has another shape; the test then
    // fails on its own checks and not on a bad index.
    static const BufferNode none;
    if (tree.customers.size() != 1 || tree.customers[0].children.size() != 1)
        return none;
    return tree.customers[0].children[0];
}

std::vector<Mereni> collect(const ImageBuilder& image, int first, uint8_t* status = nullptr, bool* result = nullptr)
{
    // The decoder keeps working on this store, so the store has to be declared first and live
    // longer. NactiMereni then starts at the given page, with no customer or equipment needed.
    const PageStore store = image.store();
    decode_v16 decoder(false, &store, "");
    std::vector<Mereni> values;
    uint8_t flags = 0;
    const bool ok = decoder.NactiMereni(first, flags, values);
    if (status != nullptr)
        *status = flags;
    if (result != nullptr)
        *result = ok;
    return values;
}

// ---- places and equipment ---------------------------------------------------

TEST(DecoderTree, PlacesBelowLevelFiveAreNotWritten)
{
    ImageBuilder image;
    image.place(1, "C");
    // Page n holds the place of level n - 1, named L1 to L6, each to be hung under the page before
    // it.
    for (int n = 2; n <= 7; ++n)
        image.place(n, "L" + std::to_string(n - 1));
    image.equipment(8, "Deep", 0);
    image.chain(kNone, {1});
    for (int n = 1; n <= 5; ++n)
        image.chain(n, {n + 1});
    // The sixth level holds a place and an equipment, and neither may be written: the limit holds
    // for the whole chain at that depth, not for places alone.
    image.chain(6, {7, 8});  // level 6
    const Decoded out = decode(image.store());
    EXPECT_FALSE(out.ok);
    Expect expected;
    expected({0x01, 0x02, 0x30}).text("C");
    for (int level = 1; level <= 5; ++level)
        expected({0x03, 0x20}).text("L" + std::to_string(level));
    // Five places close, then the customer, so giving up at the depth limit still leaves the
    // blocks nested correctly.
    expected({0xF3, 0xF3, 0xF3, 0xF3, 0xF3, 0xF2}).tail();
    EXPECT_EQ(out.bytes, expected.bytes());
}

TEST(DecoderTree, AMissingPageEndsItsChainAndTheBlocksAroundItClose)
{
    LogDir log;
    ImageBuilder image;
    image.place(1, "C").place(2, "P").equipment(3, "E", 0).place(4, "Q").place(5, "After");
    // Q's missing sibling ends the chain inside P. The walk then returns to the customer's chain
    // and still writes the place on page 5.
    image.chain(kNone, {1}).chain(1, {2, 5}).chain(2, {3, 4}).next(4, 40);
    const Decoded out = decode(image.store(), "KAVLO", "S1", log.path());
    // The later success of page 5 does not clear the failure. Within one customer's walk it
    // sticks, whereas the walk of another customer would replace it.
    EXPECT_FALSE(out.ok);
    const Bytes expected = Expect()({0x01, 0x02, 0x30})
                               .text("C")({0x03, 0x20})
                               .text("P")({0x04, 0x50})
                               .text("E")({0x5B, 0, 0, 0, 0, 0x5D, 0, 0xF4, 0x03, 0x20})
                               .text("Q")({0xF3, 0xF3, 0x03, 0x20})
                               .text("After")({0xF3, 0xF2})
                               .tail();
    EXPECT_EQ(out.bytes, expected);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{" Customer: C", "Err: LEVEL - page not found: 40"}));
}

TEST(DecoderTree, ARecordOfAnotherTypeEndsItsChainSilently)
{
    LogDir log;
    ImageBuilder image;
    image.place(1, "C").place(2, "P").sequence(3, 1, 1, "S").place(4, "Never");
    // The sequence stands between two places. Its chain ends there, so page 4 is not reached, and
    // the decode fails without a log line of its own.
    image.chain(kNone, {1}).chain(1, {2, 3, 4});
    const Decoded out = decode(image.store(), "KAVLO", "S1", log.path());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.bytes, Expect()({0x01, 0x02, 0x30}).text("C")({0x03, 0x20}).text("P")({0xF3, 0xF2}).tail().bytes());
    EXPECT_EQ(log.lines(), std::vector<std::string>{" Customer: C"});
}

// Check flags (byte 13) give the check states and the status byte; bits 0, 6
// and 7 are not read, a sequence adds 0x80.
TEST(DecoderTree, CheckFlagsGiveStatesAndStatus)
{
    struct Case {
        uint8_t checks;
        uint8_t sequence;
        uint8_t status;
        uint8_t pr;
        uint8_t zk;
    };
    // Bits 2 and 3 give the first check state 1 or 2, bits 4 and 5 the second; with both bits set,
    // 2 wins. Bit 1 turns the status to 0x02 in place of 0x01. For 0x16 with sequence 0, bits 1, 2
    // and 4 give states 1 and 1 and status 0x02 + 0x80 = 0x82. Sequence 0 therefore counts as one,
    // and just 255 means none.
    const std::vector<Case> cases = {
        {0x00, 255, 0x00, 0, 0}, {0x04, 255, 0x01, 1, 0}, {0x08, 255, 0x01, 2, 0}, {0x0C, 255, 0x01, 2, 0},
        {0x10, 255, 0x01, 0, 1}, {0x20, 255, 0x01, 0, 2}, {0x30, 255, 0x01, 0, 2}, {0x02, 255, 0x02, 0, 0},
        {0x2E, 255, 0x02, 2, 2}, {0xC1, 255, 0x00, 0, 0}, {0x00, 4, 0x80, 0, 0},   {0x16, 0, 0x82, 1, 1},
    };
    for (const Case& c : cases) {
        ImageBuilder image;
        // Without a chain the equipment would have no check entries to inspect, and a limit record
        // supplies one without adding a value.
        image.limits(3, 1, 1, 1, 1, 1);
        const BufferTree tree = read(decodeEquipment(image, {3}, c.checks, c.sequence));
        ASSERT_TRUE(tree.ok) << tree.error;
        const BufferNode& e = onlyEquipment(tree);
        EXPECT_EQ(e.status, c.status) << int(c.checks);
        // Only the limit record in the chain: the check entries and nothing else.
        ASSERT_EQ(e.entries.size(), 2u);
        EXPECT_TRUE(e.entries[0].check && e.entries[0].code == xb::kCodePR);
        EXPECT_EQ(e.entries[0].state, c.pr) << int(c.checks);
        EXPECT_TRUE(e.entries[1].check && e.entries[1].code == xb::kCodeZK);
        EXPECT_EQ(e.entries[1].state, c.zk) << int(c.checks);
    }
}

TEST(DecoderTree, TimestampFieldsOutOfRangeStillConvert)
{
    if (sizeof(std::time_t) < 8)
        GTEST_SKIP() << "dates past 2038 do not convert with a 32-bit time_t";
    // Month and day 0, month 13, hour 31 and minute 63 are no real dates but can be stored, as can
    // all ones and all zeros.
    for (uint32_t value : {stamp(2000, 0, 0, 0, 0, 0), stamp(2024, 13, 31, 31, 63, 63), 0xFFFFFFFFu, 0u}) {
        ImageBuilder image;
        image.place(1, "C").equipment(2, "E", value).chain(kNone, {1}).chain(1, {2});
        const BufferTree tree = read(decode(image.store()));
        const BufferNode& e = onlyEquipment(tree);
        ASSERT_TRUE(e.hasTimestamp) << value;
        // The bytes are joined low byte first and compared with the stored number, so a time stamp
        // that was adjusted to a real date would fail.
        uint32_t copied = 0;
        for (int i = 0; i < 4; ++i)
            copied |= static_cast<uint32_t>(e.timestamp[i]) << (8 * i);
        EXPECT_EQ(copied, value);
    }
}

// ---- measurement slots --------------------------------------------------------

TEST(DecoderMeasurements, KindsVariantsScalesAndMarks)
{
    struct Case {
        Slot slot;
        std::optional<uint8_t> code;  // none: the slot gives no value
        float value;
        uint8_t format;
        const char* unit;
    };
    // The lowest two flag bits divide the raw number by 1, 10, 100 or 1000, bits 4 and 5 choose
    // the variant, and the top two bits are a mark only when they read 10. For {7, 0x90, 4} that
    // is no division, variant 1 and a mark: code 133, value 7, format 4. Unmarked values take
    // format 0, 0, 1 or 2 from the scale. Codes such as 141, 135 and 147 keep that format even
    // when marked.
    const std::vector<Case> cases = {
        {{123, 0x00, 1}, 129, 123.0f, 0, "OHM"},
        {{65535, 0x03, 1}, 129, 65.535f, 2, "OHM"},
        {{65535, 0x01, 1}, 129, 6553.5f, 0, "OHM"},
        {{250, 0x02, 1}, 129, 2.5f, 1, "OHM"},
        {{250, 0x82, 1}, 129, 2.5f, 6, "OHM"},   // marked
        {{250, 0x42, 1}, 129, 2.5f, 1, "OHM"},   // 01: no mark
        {{250, 0xC2, 1}, 129, 2.5f, 1, "OHM"},   // 11: no mark
        {{5, 0x80, 2}, 130, 5.0f, 6, "OHM"},
        {{5, 0x80, 3}, 131, 5.0f, 6, "V"},
        {{5, 0x14, 3}, 131, 5.0f, 0, "V"},       // PE cross-section bits: not exported
        {{7, 0x00, 4}, 132, 7.0f, 0, "MOh"},
        {{7, 0x80, 4}, 132, 7.0f, 4, "MOh"},
        {{7, 0x90, 4}, 133, 7.0f, 4, "MOh"},
        {{7, 0xA0, 4}, 134, 7.0f, 6, "MOh"},
        {{7, 0x30, 4}, std::nullopt, 0, 0, ""},
        {{9, 0x82, 5}, 141, 0.09f, 1, "mA"},     // marked 141 keeps its format
        {{9, 0x10, 6}, 137, 9.0f, 0, "mA"},
        {{9, 0x00, 6}, 135, 9.0f, 0, "mA"},
        {{9, 0x20, 6}, 135, 9.0f, 0, "mA"},
        {{9, 0xB0, 6}, 135, 9.0f, 0, "mA"},
        {{9, 0x00, 7}, 136, 9.0f, 0, "mA"},
        {{9, 0x90, 8}, 140, 9.0f, 5, "mA"},
        {{9, 0x81, 8}, 138, 0.9f, 5, "mA"},
        {{9, 0x83, 9}, 139, 0.009f, 5, "mA"},
        {{9, 0x10, 13}, 146, 9.0f, 0, "VA"},
        {{9, 0x00, 13}, 143, 9.0f, 0, "VA"},
        {{9, 0x10, 14}, 145, 9.0f, 0, "W"},
        {{9, 0x30, 14}, 142, 9.0f, 0, "W"},
        {{9, 0x90, 15}, 147, 9.0f, 0, "A"},
        {{9, 0x20, 15}, 148, 9.0f, 0, "A"},
        {{9, 0x00, 10}, std::nullopt, 0, 0, ""},
        {{9, 0x00, 11}, std::nullopt, 0, 0, ""},
        {{9, 0x00, 12}, std::nullopt, 0, 0, ""},
        {{9, 0x00, 16}, std::nullopt, 0, 0, ""},
        {{9, 0x00, 255}, std::nullopt, 0, 0, ""},
    };
    for (const Case& c : cases) {
        ImageBuilder image;
        image.measurement(3, {c.slot});
        const std::vector<Mereni> values = collect(image, 3);
        const std::string what = "kind " + std::to_string(c.slot.kind) + " flags " + std::to_string(c.slot.flags);
        // A kind or variant without a code must give no entry at all, not one with a default code.
        if (!c.code) {
            EXPECT_TRUE(values.empty()) << what;
            continue;
        }
        ASSERT_EQ(values.size(), 1u) << what;
        EXPECT_EQ(values[0].code, *c.code) << what;
        // The comparison is exact, so the division has to give the very float that the decimal
        // literal denotes.
        EXPECT_EQ(values[0].value, c.value) << what;
        EXPECT_EQ(values[0].format, c.format) << what;
        // The unit is a field of four bytes. Copying all four first and then reading up to the
        // first zero keeps the check within the field.
        EXPECT_STREQ(std::string(values[0].unit, 4).c_str(), c.unit) << what;
        // The chain has no limit record, so the limit must keep its missing mark and not read as
        // 0.
        EXPECT_EQ(values[0].limit, kMissing) << what;
    }
}

TEST(DecoderMeasurements, KindZeroEndsTheSlots)
{
    ImageBuilder image;
    // The slots after the zero are of a valid kind, so they would add four more values if the loop
    // merely skipped the empty one.
    image.measurement(3, {{1, 0, 1}, {2, 0, 0}, {3, 0, 2}, {4, 0, 2}, {5, 0, 2}, {6, 0, 2}});
    const std::vector<Mereni> values = collect(image, 3);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].code, 129);
    // Filling page 3 again puts the zero first, and then even a valid second slot is not read.
    image.measurement(3, {{1, 0, 0}, {2, 0, 1}});
    EXPECT_TRUE(collect(image, 3).empty());
}

TEST(DecoderMeasurements, AllSixSlotsAreRead)
{
    ImageBuilder image;
    // Every slot has its own number, so a loop that stops one short loses the 6 that is checked
    // below.
    image.measurement(3, {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}});
    image.byte(3, 8, 1);  // nothing beyond offset 31 is read
    const std::vector<Mereni> values = collect(image, 3);
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[5].value, 6.0f);
}

// The measured flag (status bit 4) follows bit 12 of a measurement record's
// own child link; records that follow the layout (child none) leave it clear.
TEST(DecoderMeasurements, MeasuredFlagFollowsBitTwelveOfTheRecordsChild)
{
    struct Case {
        uint8_t type;
        int child;
        bool flag;
    };
    // The flag is set while bit 12 is clear: 4095 is 0x0FFF and sets it, 4096 is 0x1000 and does
    // not. A record without a child counts as having the bit set, and a limit record has no say,
    // even with child 100.
    for (const Case& c : std::vector<Case>{{img::kMeasurement, kNone, false},
                                           {img::kMeasurement, 100, true},
                                           {img::kMeasurement, 4095, true},
                                           {img::kMeasurement, 4096, false},
                                           {img::kLimit, 100, false}}) {
        ImageBuilder image;
        if (c.type == img::kMeasurement)
            image.measurement(3, {{1, 0, 1}});
        else
            image.limits(3, 1, 1, 1, 1, 1);
        // The link is set after the record is filled, which replaces the "none" that the layout
        // asks for.
        image.child(3, c.child);
        uint8_t status = 0;
        collect(image, 3, &status);
        // The status started at 0 and is compared as a whole, so another bit raised along the way
        // would also fail the marked cases.
        EXPECT_EQ(status == xb::kStatusMeasured, c.flag) << c.child;
    }
}

// ---- limits -----------------------------------------------------------------

struct Limits {
    float low;
    float high;
};

// Check entries carry no limits and are left out. Values of one code keep their order, so index 0
// is the one that came first in the chain.
std::map<int, std::vector<Limits>> limitsByCode(const BufferNode& equipment)
{
    std::map<int, std::vector<Limits>> out;
    for (const BufferEntry& e : equipment.entries)
        if (!e.check)
            out[e.code].push_back({e.low, e.high});
    return out;
}

// NaN is unequal to itself, so a plain comparison would fail in the case where NaN is the expected
// limit.
bool same(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

TEST(DecoderLimits, ALimitRecordSetsTheValuesBeforeIt)
{
    const std::vector<Slot> first = {{1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0x00, 4}, {1, 0x10, 4}, {1, 0x20, 4}};
    const std::vector<Slot> second = {{1, 0x00, 6}, {1, 0x10, 6}, {1, 0, 7}, {1, 0x00, 8}, {1, 0x10, 8}, {1, 0, 9}};
    const std::vector<Slot> third = {{1, 0, 5}, {1, 0, 13}, {1, 0x00, 14}, {1, 0x00, 15}, {1, 0x10, 15}};
    ImageBuilder image;
    // The record of nines comes before every value and must reach none of them, because a limit
    // record works backwards along the chain.
    image.limits(3, 9, 9, 9, 9, 9).measurement(4, first).measurement(5, second).measurement(6, third);
    // The first three numbers become upper limits of 129, 130 and 131. The fourth is the lower
    // limit of 132 to 134, and the fifth the upper limit of 135, 136 and 138 to 140. The 7 must
    // appear nowhere, and 137, 141 to 143, 147 and 148 stay without limits.
    image.limits(7, 0.3f, 0.5f, 4.0f, 2.0f, 3.5f, 7.0f);
    const BufferTree tree = read(decodeEquipment(image, {3, 4, 5, 6, 7}));
    ASSERT_TRUE(tree.ok) << tree.error;
    const auto limits = limitsByCode(onlyEquipment(tree));
    const std::map<int, Limits> expected = {
        {129, {kMissing, 0.3f}}, {130, {kMissing, 0.5f}}, {131, {kMissing, 4.0f}},   {132, {2.0f, kMissing}},
        {133, {2.0f, kMissing}}, {134, {2.0f, kMissing}}, {135, {kMissing, 3.5f}},   {136, {kMissing, 3.5f}},
        {137, {kMissing, kMissing}}, {138, {kMissing, 3.5f}}, {139, {kMissing, 3.5f}}, {140, {kMissing, 3.5f}},
        {141, {kMissing, kMissing}}, {142, {kMissing, kMissing}}, {143, {kMissing, kMissing}},
        {147, {kMissing, kMissing}}, {148, {kMissing, kMissing}},
    };
    // Comparing the sizes first catches codes that should not be there, which the loop over the
    // expected ones would miss.
    ASSERT_EQ(limits.size(), expected.size());  // 145 and 146 are not exported
    for (const auto& [code, want] : expected) {
        ASSERT_EQ(limits.count(code), 1u) << code;
        EXPECT_EQ(limits.at(code)[0].low, want.low) << code;
        EXPECT_EQ(limits.at(code)[0].high, want.high) << code;
    }
}

TEST(DecoderLimits, RecordsInForceAndRecordsWithoutLimits)
{
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        std::vector<float> limitsBefore;  // empty: none
        std::vector<float> limitsAfter;   // empty: none
        bool valueAfterLimits;            // a second value after the last record
        float high129;
        float low132;
    };
    // A first limit of 0 or less disables the whole record: 132 then has no lower limit either,
    // although its 2 is valid. NaN is neither zero nor negative, so that record counts and 132
    // gets its 2.
    const std::vector<Case> cases = {
        {"no limit record", {}, {}, false, kMissing, kMissing},
        {"limit record only before", {0.3f, 1, 1, 2, 1}, {}, false, kMissing, kMissing},
        {"limRp 0 means none", {}, {0.0f, 1, 1, 2, 1}, false, kMissing, kMissing},
        {"limRp negative means none", {}, {-1.0f, 1, 1, 2, 1}, false, kMissing, kMissing},
        {"NaN limRp still counts", {}, {nan, 1, 1, 2, 1}, false, nan, 2.0f},
        {"a later record overwrites", {}, {0.3f, 1, 1, 2, 1}, false, 0.25f, 3.0f},
        {"values after the record have none", {}, {0.3f, 1, 1, 2, 1}, true, 0.3f, 2.0f},
    };
    for (const Case& c : cases) {
        ImageBuilder image;
        std::vector<int> chain;
        // The next free page. Records are numbered as they are added, so page order and chain
        // order agree here.
        int n = 3;
        if (!c.limitsBefore.empty()) {
            const auto& l = c.limitsBefore;
            image.limits(n, l[0], l[1], l[2], l[3], l[4]);
            chain.push_back(n++);
        }
        // One value takes an upper limit and the other a lower one, so both sides of a record are
        // seen.
        image.measurement(n, {{1, 0, 1}, {1, 0, 4}});
        chain.push_back(n++);
        if (!c.limitsAfter.empty()) {
            const auto& l = c.limitsAfter;
            image.limits(n, l[0], l[1], l[2], l[3], l[4]);
            chain.push_back(n++);
        }
        // The extra record is tied to the text of its case, so renaming the case without this line
        // would drop the record and fail the check.
        if (std::string(c.what) == "a later record overwrites") {
            // Both limits differ from the earlier record's 0.3 and 2, which shows that the later
            // one replaces them and does not just fill gaps.
            image.limits(n, 0.25f, 1, 1, 3.0f, 1);
            chain.push_back(n++);
        }
        if (c.valueAfterLimits) {
            image.measurement(n, {{2, 0, 1}, {2, 0, 4}});
            chain.push_back(n++);
        }
        const BufferTree tree = read(decodeEquipment(image, chain));
        ASSERT_TRUE(tree.ok) << tree.error;
        const auto limits = limitsByCode(onlyEquipment(tree));
        ASSERT_EQ(limits.at(129).size(), c.valueAfterLimits ? 2u : 1u) << c.what;
        EXPECT_TRUE(same(limits.at(129)[0].high, c.high129)) << c.what;
        EXPECT_EQ(limits.at(129)[0].low, kMissing) << c.what;
        EXPECT_TRUE(same(limits.at(132)[0].low, c.low132)) << c.what;
        EXPECT_EQ(limits.at(132)[0].high, kMissing) << c.what;
        // Index 1 is the value recorded after the last limit record. It must stay without limits
        // and not inherit those already in force.
        if (c.valueAfterLimits) {
            EXPECT_EQ(limits.at(129)[1].high, kMissing) << c.what;
            EXPECT_EQ(limits.at(132)[1].low, kMissing) << c.what;
        }
    }
}

TEST(DecoderLimits, InterleavedRecordsLeaveEveryValueTheLastLimitAfterIt)
{
    ImageBuilder image;
    // The first value gets 0.1 and then 0.2 from page 6. The second comes after page 4 and gets
    // 0.2 directly, and the third follows both records and gets nothing.
    image.measurement(3, {{1, 0, 1}}).limits(4, 0.1f, 1, 1, 1, 1).measurement(5, {{2, 0, 1}});
    image.limits(6, 0.2f, 1, 1, 1, 1).measurement(7, {{3, 0, 1}});
    // The records need no equipment above them here, because collect() starts at page 3 and
    // follows the next links.
    const std::vector<Mereni> values = collect(image.chain(kNone, {3, 4, 5, 6, 7}), 3);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].limit, 0.2f);
    EXPECT_EQ(values[1].limit, 0.2f);
    EXPECT_EQ(values[2].limit, kMissing);
}

// ---- the entries ------------------------------------------------------------

TEST(DecoderEntries, FixedCodeOrderWithChainOrderInsideACode)
{
    ImageBuilder image;
    // The last slot here has code 145 and the second one on the next page has 146. Both are
    // decoded but not exported, so of seven values five remain.
    image.measurement(3, {{2, 0, 2}, {11, 0, 1}, {5, 0, 15}, {3, 0x10, 14}});
    image.measurement(4, {{12, 0, 1}, {4, 0x10, 13}, {6, 0, 4}});
    const Decoded out = decodeEquipment(image, {3, 4}, 0x04);
    const BufferTree tree = read(out);
    ASSERT_TRUE(tree.ok) << tree.error;
    const BufferNode& e = onlyEquipment(tree);
    // Value and state share one float, so values and check entries can be compared in a single
    // list.
    std::vector<std::pair<int, float>> order;
    for (const BufferEntry& entry : e.entries)
        order.emplace_back(entry.code, entry.check ? entry.state : entry.value);
    // Code 129 comes from both pages, and 11 stays before 12. The other codes move to their fixed
    // places whatever slot they came from, and the two check entries end the list.
    const std::vector<std::pair<int, float>> expected = {
        {129, 11.0f}, {129, 12.0f}, {130, 2.0f}, {132, 6.0f}, {148, 5.0f}, {176, 1.0f}, {177, 0.0f}};
    EXPECT_EQ(order, expected);
}

TEST(DecoderEntries, EveryCodeInItsPlace)
{
    // One value of every exported code, recorded in the reverse of the
    // export's order.
    const std::vector<Slot> slots = {{1, 0x00, 15}, {1, 0x10, 15}, {1, 0x00, 13}, {1, 0x00, 14}, {1, 0x10, 8},
                                     {1, 0x10, 6},  {1, 0x00, 9},  {1, 0x00, 8},  {1, 0x00, 7},  {1, 0x00, 6},
                                     {1, 0x00, 5},  {1, 0x20, 4},  {1, 0x10, 4},  {1, 0x00, 4},  {1, 0x00, 3},
                                     {1, 0x00, 2},  {1, 0x00, 1}};
    ImageBuilder image;
    std::vector<int> chain;
    // A record holds six slots, so the 17 values go to pages 3, 4 and 5 as 6, 6 and 5. The min()
    // keeps the last range inside the vector.
    for (size_t i = 0; i < slots.size(); i += 6) {
        const int n = 3 + static_cast<int>(i / 6);
        image.measurement(n, std::vector<Slot>(slots.begin() + static_cast<long>(i),
                                               slots.begin() + static_cast<long>(std::min(i + 6, slots.size()))));
        chain.push_back(n);
    }
    const BufferTree tree = read(decodeEquipment(image, chain));
    ASSERT_TRUE(tree.ok) << tree.error;
    std::vector<int> codes;
    for (const BufferEntry& e : onlyEquipment(tree).entries)
        codes.push_back(e.code);
    // The order is not numeric: 141 stands before 135, 137 after 139, and 147 and 148 before 142.
    // Sorting by code would break the export.
    const std::vector<int> expected = {129, 130, 131, 132, 133, 134, 141, 135, 136, 138,
                                       139, 137, 140, 147, 148, 142, 143, 176, 177};
    EXPECT_EQ(codes, expected);
}

TEST(DecoderEntries, EntryBytesExactly)
{
    ImageBuilder image;
    // For the first slot, flags 0x82 divide 1234 by 100 and mark it, giving 12.34 with format 4.
    // The second divides 7 by 10 and is unmarked.
    image.measurement(3, {{1234, 0x82, 4}, {7, 0x01, 9}}).limits(4, 1.5f, 1, 1, 2.0f, 0.75f);
    // Check flags 0x24 give the states 1 and 2 and status 0x01, and sequence 3 adds 0x80, hence
    // the 0x81 at the end.
    const Decoded out = decodeEquipment(image, {3, 4}, 0x24, 3);
    EXPECT_TRUE(out.ok);
    // A value entry is 0x5F, the code, the value, the format, the unit with its zero, then the
    // lower and the upper limit. A check entry is just 0x5F, the code and the state.
    const Bytes expected = Expect()({0x01, 0x02, 0x30})
                               .text("C")({0x04, 0x50})
                               .text("E")({0x5B, 0, 0, 0, 0})
                               ({0x5F, 0x84}).f32(12.34f)({4}).text("MOh").f32(2.0f).f32(kMissing)
                               ({0x5F, 0x8B}).f32(0.7f)({0}).text("mA").f32(kMissing).f32(0.75f)
                               ({0x5F, 0xB0, 0x01, 0x5F, 0xB1, 0x02})
                               ({0x5D, 0x81, 0xF4, 0xF2})
                               .tail();
    EXPECT_EQ(out.bytes, expected);
}

TEST(DecoderEntries, AMissingMeasurementPageKeepsTheValuesFoundSoFar)
{
    LogDir log;
    ImageBuilder image;
    image.measurement(3, {{5, 0, 1}}).limits(8, 0.4f, 1, 1, 1, 1).measurement(4, {{6, 0, 1}});
    image.place(1, "C").equipment(2, "E", 0);
    // The chain runs 3, 8, 4, so the limit record stands between the values despite its page
    // number. The last one then points to the missing page 60.
    image.chain(kNone, {1}).chain(1, {2}).chain(2, {3, 8, 4}).next(4, 60);
    // The second equipment is linked by hand as the sibling of page 2, with all three links set as
    // chain() would set them.
    image.equipment(5, "Next", 0).next(2, 5).prev(5, 2).parent(5, 1);
    const Decoded out = decode(image.store(), "KAVLO", "S1", log.path());
    EXPECT_FALSE(out.ok);
    const BufferTree tree = read(out);
    ASSERT_TRUE(tree.ok) << tree.error;
    ASSERT_EQ(tree.customers[0].children.size(), 2u);
    const BufferNode& e = tree.customers[0].children[0];
    // Two values and the two check entries: a broken chain still ends with the check entries.
    ASSERT_EQ(e.entries.size(), 4u);
    EXPECT_EQ(e.entries[0].value, 5.0f);
    EXPECT_EQ(e.entries[0].high, 0.4f);  // the limit record before the gap holds
    EXPECT_EQ(e.entries[1].value, 6.0f);
    EXPECT_EQ(e.entries[1].high, kMissing);
    // The gap ends the measurement chain alone; the equipment after it is written, though the
    // decode as a whole fails.
    EXPECT_EQ(tree.customers[0].children[1].name, "Next");
    EXPECT_EQ(log.count("Mereni error: nenasel stranku! 60"), 1);
}

TEST(DecoderEntries, OtherRecordsInAMeasurementChainArePassedOver)
{
    ImageBuilder image;
    // The sequence lies between two measurement records. Both values must come out, because this
    // walk skips a record of another type where the walk over places and equipment would end.
    image.measurement(3, {{5, 0, 1}}).sequence(4, 1, 1, "S").measurement(5, {{6, 0, 1}});
    const Decoded out = decodeEquipment(image, {3, 4, 5});
    EXPECT_TRUE(out.ok);
    // Two values and two check entries. The parsed tree is temporary, so the count is taken within
    // the same expression.
    EXPECT_EQ(onlyEquipment(read(out)).entries.size(), 4u);
}

// ---- bounds -------------------------------------------------------------------

// Whatever stopped the walk, the buffer is complete: every block closed, the
// instrument block last.
void expectComplete(const Decoded& out)
{
    const BufferTree tree = read(out);
    EXPECT_TRUE(tree.ok) << tree.error << " at " << tree.errorOffset;
    EXPECT_TRUE(tree.customerSectionClosed && tree.technicianSectionClosed && tree.instrumentClosed);
    // back() on an empty vector is undefined, so this has to stop the helper. It leaves just the
    // helper, and the calling test goes on.
    ASSERT_FALSE(out.bytes.empty());
    EXPECT_EQ(out.bytes.back(), 0xF9);
    EXPECT_LE(out.bytes.size(), static_cast<size_t>(xb::kCapacity));
}

TEST(DecoderBounds, NoPageIsEnteredTwice)
{
    // The counts are what the export may contain below the customer, with each page written at its
    // first visit.
    struct Case {
        const char* what;
        ImageBuilder image;
        int places;
        int equipment;
        int values;
    };
    auto base = [] {
        ImageBuilder image;
        image.place(1, "C").chain(kNone, {1});
        return image;
    };
    ImageBuilder siblings = base();
    // The loop link is set after chain(), which would otherwise overwrite it.
    siblings.equipment(2, "A", 0).equipment(3, "B", 0).chain(1, {2, 3}).next(3, 2);
    ImageBuilder self = base();
    self.place(2, "P").chain(1, {2}).next(2, 2);
    ImageBuilder upwards = base();
    upwards.place(2, "P").place(3, "Q").chain(1, {2}).chain(2, {3}).child(3, 2);
    ImageBuilder toCustomer = base();
    toCustomer.place(2, "P").chain(1, {2}).child(2, 1);
    ImageBuilder shared = base();
    // child() sets the second owner's link alone, so page 4 keeps page 2 as its parent. The page
    // is valid by itself and is merely reached twice.
    shared.place(2, "P").place(3, "Q").equipment(4, "E", 0).chain(1, {2, 3}).chain(2, {4}).child(3, 4);
    ImageBuilder measurements = base();
    measurements.equipment(2, "E", 0).measurement(3, {{1, 0, 1}}).chain(1, {2}).chain(2, {3}).next(3, 3);
    ImageBuilder sharedChain = base();
    sharedChain.equipment(2, "E", 0).equipment(3, "F", 0).measurement(4, {{1, 0, 1}});
    // Both equipment are written, but the value belongs to the first; the second finds its chain
    // already visited.
    sharedChain.chain(1, {2, 3}).chain(2, {4}).child(3, 4);
    const std::vector<Case> cases = {
        {"sibling loop", siblings, 0, 2, 0},
        {"a place that is its own next", self, 1, 0, 0},
        {"a child chain that leads back up", upwards, 2, 0, 0},
        {"a child chain that leads to the customer", toCustomer, 1, 0, 0},
        {"two places sharing one equipment", shared, 2, 1, 0},
        {"a measurement loop", measurements, 0, 1, 1},
        {"two equipment sharing a measurement chain", sharedChain, 0, 2, 1},
    };
    for (const Case& c : cases) {
        LogDir log;
        const Decoded out = decode(c.image.store(), "KAVLO", "S1", log.path());
        EXPECT_FALSE(out.ok) << c.what;
        expectComplete(out);
        // One line per case shows that the walk stopped at the first repeat and did not run on to
        // meet further ones.
        EXPECT_EQ(log.count("linked twice"), 1) << c.what;
        const BufferTree tree = read(out);
        int places = 0, equipment = 0, values = 0;
        // An explicit stack visits all levels. The pointers stay valid because the tree is not
        // changed during the count.
        std::vector<const BufferNode*> todo;
        for (const BufferNode& n : tree.customers[0].children)
            todo.push_back(&n);
        while (!todo.empty()) {
            const BufferNode* n = todo.back();
            todo.pop_back();
            if (n->kind == BufferNode::Kind::Place)
                ++places;
            else
                ++equipment;
            for (const BufferEntry& e : n->entries)
                values += e.check ? 0 : 1;
            for (const BufferNode& child : n->children)
                todo.push_back(&child);
        }
        EXPECT_EQ(places, c.places) << c.what;
        EXPECT_EQ(equipment, c.equipment) << c.what;
        EXPECT_EQ(values, c.values) << c.what;
    }
}

// The customer chain stops at its first repeat as well.
TEST(DecoderBounds, ACustomerLoopStopsAtTheFirstRepeat)
{
    LogDir log;
    ImageBuilder image;
    // The second customer leads back to the first, which also has an equipment, so a second round
    // would write that equipment again.
    image.place(1, "A").place(2, "B").equipment(3, "E", 0).chain(kNone, {1, 2}).next(2, 1).chain(1, {3});
    const Decoded out = decode(image.store(), "KAVLO", "S1", log.path());
    // Unlike a loop among the sequences, which the decode survives with a true result, a repeated
    // customer makes it fail.
    EXPECT_FALSE(out.ok);
    expectComplete(out);
    const BufferTree tree = read(out);
    ASSERT_EQ(tree.customers.size(), 2u);
    EXPECT_EQ(tree.customers[0].children.size(), 1u);
    EXPECT_EQ(log.count("linked twice"), 1);
}

TEST(DecoderBounds, LongSiblingChainsAreWalkedWhole)
{
    ImageBuilder image;
    image.place(0, "C");
    std::vector<int> members;
    // Each page from 1 to the last possible one becomes an equipment, with the customer on page 0,
    // so the image is full. The depth limit counts levels and must not cut a long row of siblings.
    for (int n = 1; n <= img::kMaxPage; ++n) {
        image.equipment(n, "E" + std::to_string(n), 0);
        members.push_back(n);
    }
    image.chain(kNone, {0}).chain(0, members);
    const Decoded out = decode(image.store());
    EXPECT_TRUE(out.ok);
    expectComplete(out);
    const BufferTree tree = read(out);
    ASSERT_EQ(tree.customers[0].children.size(), members.size());
    // The last name, from page 8190, shows that the walk reached the end of the chain and did not
    // just write the right number of entries.
    EXPECT_EQ(tree.customers[0].children.back().name, "E8190");
}

TEST(DecoderBounds, AFullBufferStopsTheWalkAndStillEndsComplete)
{
    ImageBuilder image;
    image.technician(0, 1, "Tech").place(1, "C");
    std::vector<int> members;
    // Each equipment takes 22 bytes here: 2 to open, 10 for the name, 5 for the time stamp, 2 each
    // for technician and status, 1 to close. The 198 of them want 4356 bytes.
    for (int n = 2; n < 200; ++n) {
        image.equipment(n, "Equipment", 0);
        members.push_back(n);
    }
    image.chain(kNone, {1}).chain(1, members);
    // A name that leaves the walk room for a few equipment only.
    const std::string name(static_cast<size_t>(xb::kCapacity - 200), 'N');
    LogDir log;
    const Decoded out = decode(image.store(), name, "S1", log.path());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(log.count("export buffer full"), 1);
    const BufferTree tree = read(out);
    EXPECT_TRUE(tree.ok) << tree.error;
    EXPECT_TRUE(tree.instrumentClosed);
    EXPECT_EQ(tree.instrumentName, name);
    ASSERT_EQ(tree.customers.size(), 1u);
    EXPECT_GT(tree.customers[0].children.size(), 0u);
    // The name leaves 200 bytes for everything else, and 200 / 22 is just over 9, so ten cannot
    // fit. The name is written last but complete, which means its room has to be kept free during
    // the walk.
    EXPECT_LT(tree.customers[0].children.size(), 10u);
    ASSERT_EQ(tree.technicians.size(), 1u);
    EXPECT_LE(out.bytes.size(), static_cast<size_t>(xb::kCapacity));

    // With a name as long as the whole buffer the closing blocks cannot fit, so nothing is
    // written, not even the first byte.
    const Decoded none = decode(image.store(), std::string(static_cast<size_t>(xb::kCapacity), 'N'), "S1");
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.bytes.empty());
}

// ---- short pages ----------------------------------------------------------------

// A page shorter than 32 bytes reads as if padded with 0xFF; names end with
// the page.
TEST(DecoderShortPages, ReadAsErasedBeyondTheirEnd)
{
    ImageBuilder image;
    // The name starts at offset 8, so a page of 12 bytes leaves four of its characters.
    image.place(1, "ABCDEFGH").truncate(1, 12);
    // The cut falls just before the check flags at offset 13 and the name at 14, while the
    // sequence number before them survives.
    image.equipment(2, "Gone", stamp(2024, 1, 1, 0, 0, 0), 7, 0).truncate(2, 13);
    // The first slot is complete within 14 bytes, but the second has lost its kind, which then
    // reads as 0xFF and gives no value.
    image.measurement(3, {{5, 0, 1}, {6, 0, 1}}).truncate(3, 14);
    // Just the first limit is left. It is above 0, so the record still counts and sets the limit
    // of the value before it.
    image.limits(4, 1.5f, 1, 1, 1, 1).truncate(4, 12);
    image.place(5, "P").truncate(5, 5);  // no readable links either
    image.chain(kNone, {1}).chain(1, {2, 5}).chain(2, {3, 4});
    const Decoded out = decode(image.store());
    // Short pages are no failure: the place on page 5 has unreadable links, which read as none and
    // end its chain normally.
    EXPECT_TRUE(out.ok);
    const BufferTree tree = read(out);
    ASSERT_TRUE(tree.ok) << tree.error;
    ASSERT_EQ(tree.customers.size(), 1u);
    EXPECT_EQ(tree.customers[0].name, "ABCD");
    ASSERT_EQ(tree.customers[0].children.size(), 2u);
    const BufferNode& e = tree.customers[0].children[0];
    EXPECT_EQ(e.name, "EMPTY_ID");
    EXPECT_EQ(e.status, 0x82);  // flags byte reads 0xFF: state 2; sequence 7
    // One value and the two check entries. The second slot must not add an entry, although its
    // number is still there.
    ASSERT_EQ(e.entries.size(), 3u);
    EXPECT_EQ(e.entries[0].value, 5.0f);  // the second slot's kind reads 0xFF
    EXPECT_EQ(e.entries[0].high, 1.5f);
    EXPECT_EQ(e.entries[1].state, 2);
    EXPECT_EQ(tree.customers[0].children[1].name, "EMPTY_ID");
}

TEST(DecoderShortPages, AnEmptyPageInAChainEndsIt)
{
    ImageBuilder image;
    // Page 2 has no bytes at all and is treated like a missing page, not padded. The place on page
    // 3 can be reached only through it and is lost too.
    image.place(1, "C").place(2, "P").place(3, "Q").truncate(2, 0);
    image.chain(kNone, {1}).chain(1, {2, 3});
    const Decoded out = decode(image.store());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.bytes, Expect()({0x01, 0x02, 0x30}).text("C")({0xF2}).tail().bytes());
}

}  // namespace
