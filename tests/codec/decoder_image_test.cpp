// A full 8192-page image through the whole decoder, checked field by field
// through the buffer reader of `tessavo show`; and that reader on the buffers
// it has to cope with: cut, damaged, and import buffers.
#include "codec/decoder.h"

#include "codec/buffer_reader.h"
#include "tests/codec/decoder_test.h"
#include "tests/codec/image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace tessavo::testing;
using tessavo::codec::BufferEntry;
using tessavo::codec::BufferNode;
using tessavo::codec::BufferTree;
using tessavo::codec::readBuffer;
namespace img = tessavo::image;
namespace xb = tessavo::exportbuf;
// Marks a limit that an entry does not have. It is compared with ==, so it has to be an ordinary
// number and not a NaN.
constexpr float kMissing = img::kMissing;

struct WantEntry {
    int code;
    float value;
    int format;
    std::string unit;
    float low;
    float high;
};

// Checks one piece of equipment against what its running number k implies: name, sequence and
// checks all follow from k, so the caller must count in the order the image was built. A failed
// ASSERT leaves just this function; the caller goes on with the next piece, and the trace tells
// which one failed.
void expectEquipment(const BufferNode& e, int k)
{
    SCOPED_TRACE("equipment " + std::to_string(k));
    ASSERT_EQ(e.kind, BufferNode::Kind::Equipment);
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(e.name, "Device " + std::to_string(k));
    ASSERT_TRUE(e.hasTimestamp);
    // The stamp is stored lowest byte first: 78 56 34 12 would give 0x12345678.
    const uint32_t stamp = static_cast<uint32_t>(e.timestamp[0]) | static_cast<uint32_t>(e.timestamp[1]) << 8 |
                           static_cast<uint32_t>(e.timestamp[2]) << 16 | static_cast<uint32_t>(e.timestamp[3]) << 24;
    EXPECT_EQ(stamp, kFullImageStamp);
    EXPECT_TRUE(e.hasTechnicianRef);
    EXPECT_EQ(e.technicianRef, 0);
    ASSERT_TRUE(e.hasStatus);
    const bool evenChecks = fullImageChecks(k) == 0x14;  // PR 1 and ZK 1, else PR 2
    // The top bit is expected when the equipment has a sequence other than 255, the lowest bit in
    // both cases, so the status is 0x81 or 0x01.
    EXPECT_EQ(e.status, (fullImageSequence(k) != 255 ? 0x80 : 0) | 0x01);

    const float* l = kFullImageLimits;
    // Listed in the order the decoder must write them, as the loop below compares by position.
    // Codes 135, 138 and 139 share the limit l[4], 132 is the one with a lower limit, and 148 has
    // none.
    const std::vector<WantEntry> want = {
        {129, 1.23f, 1, "OHM", kMissing, l[0]}, {130, 500.0f, 0, "OHM", kMissing, l[1]},
        {131, 0.12f, 6, "V", kMissing, l[2]},   {132, 452.0f, 0, "MOh", l[3], kMissing},
        {135, 3.5f, 1, "mA", kMissing, l[4]},   {138, 0.15f, 1, "mA", kMissing, l[4]},
        {139, 23.0f, 1, "mA", kMissing, l[4]},  {148, 0.999f, 2, "A", kMissing, kMissing},
    };
    // Eight measurements plus the two checks after them make ten entries. This has to stop the
    // function on a mismatch, since the indexing below relies on the size.
    ASSERT_EQ(e.entries.size(), want.size() + 2);
    for (size_t i = 0; i < want.size(); ++i) {
        const BufferEntry& got = e.entries[i];
        EXPECT_FALSE(got.check);
        EXPECT_EQ(got.code, want[i].code);
        EXPECT_EQ(got.value, want[i].value) << want[i].code;
        EXPECT_EQ(got.format, want[i].format) << want[i].code;
        EXPECT_EQ(got.unit, want[i].unit) << want[i].code;
        EXPECT_EQ(got.low, want[i].low) << want[i].code;
        EXPECT_EQ(got.high, want[i].high) << want[i].code;
    }
    const BufferEntry& pr = e.entries[want.size()];
    const BufferEntry& zk = e.entries[want.size() + 1];
    EXPECT_TRUE(pr.check && pr.code == xb::kCodePR);
    EXPECT_EQ(pr.state, evenChecks ? 1 : 2);
    EXPECT_TRUE(zk.check && zk.code == xb::kCodeZK);
    EXPECT_EQ(zk.state, evenChecks ? 1 : 0);
}

TEST(DecoderFullImage, EveryFieldOfAFullImage)
{
    const PageStore store = fullImage().store();
    ASSERT_EQ(store.size(), static_cast<size_t>(img::kPageCount));
    const Decoded out = decode(store, "KAVLO 2", "A-123");
    ASSERT_TRUE(out.ok);
    const BufferTree tree = readBuffer(out.bytes.data(), out.bytes.size());
    ASSERT_TRUE(tree.ok) << tree.error << " at " << tree.errorOffset;
    // The outer bytes are compared raw because the reader can accept a buffer whose last section
    // was left open.
    EXPECT_EQ(out.bytes.front(), 0x01);
    EXPECT_EQ(out.bytes.back(), 0xF9);

    ASSERT_EQ(tree.customers.size(), 40u);
    int k = 0;
    for (size_t c = 0; c < tree.customers.size(); ++c) {
        const BufferNode& customer = tree.customers[c];
        EXPECT_EQ(customer.name, "Customer " + std::to_string(c));
        EXPECT_TRUE(customer.closed);
        ASSERT_EQ(customer.children.size(), 4u);
        for (int p = 0; p < 4; ++p) {
            const BufferNode& hall = customer.children[static_cast<size_t>(p)];
            EXPECT_EQ(hall.kind, BufferNode::Kind::Place);
            EXPECT_EQ(hall.name, "Hall " + std::to_string(p));
            ASSERT_EQ(hall.children.size(), 7u);
            const BufferNode& room = hall.children[0];
            EXPECT_EQ(room.kind, BufferNode::Kind::Place);
            EXPECT_EQ(room.name, "Room " + std::to_string(p));
            // The room is the hall's first child, so its six devices are numbered before the
            // hall's own six: the first hall has 0 to 5 in the room and 6 to 11 beside it, and the
            // next hall starts at 12.
            ASSERT_EQ(room.children.size(), 6u);
            for (const BufferNode& e : room.children)
                expectEquipment(e, k++);
            for (size_t i = 1; i < hall.children.size(); ++i)
                expectEquipment(hall.children[i], k++);
        }
    }
    EXPECT_EQ(k, 40 * 48);
    ASSERT_EQ(tree.technicians.size(), 1u);
    EXPECT_EQ(tree.technicians[0].name, "Jan Novak");
    EXPECT_EQ(tree.instrumentName, "KAVLO 2");
    EXPECT_EQ(tree.instrumentSerial, "A-123");
}

// ---- the reader ---------------------------------------------------------------

Bytes smallExport()
{
    // Pages 1, 2 and 3 form customer, place and equipment, each chained under the one before;
    // pages 4 and 5 hang under the equipment with its measurements and limits. The result is small
    // enough to cut and damage at every byte.
    ImageBuilder image;
    image.technician(0, 1, "T").place(1, "C").place(2, "P").equipment(3, "E", 0, 2, 0x04);
    image.measurement(4, {{5, 0x01, 1}, {7, 0x00, 4}}).limits(5, 1, 1, 1, 1, 1);
    image.chain(img::kNoLink, {1}).chain(1, {2}).chain(2, {3}).chain(3, {4, 5});
    return decode(image.store()).bytes;
}

TEST(BufferReader, CutAndDamagedBuffersAreReportedNotCrashedOn)
{
    const Bytes whole = smallExport();
    ASSERT_TRUE(readBuffer(whole.data(), whole.size()).ok);
    // Some cuts may still read well, so only a reported error is judged. Its offset may equal the
    // length, which means that the data ran out there.
    for (size_t length = 0; length < whole.size(); ++length) {
        const BufferTree tree = readBuffer(whole.data(), length);
        if (!tree.ok) {
            EXPECT_LE(tree.errorOffset, length) << length;
        }
    }
    // Inside the customer section every cut is an error.
    const size_t sectionEnd = 1 + static_cast<size_t>(std::find(whole.begin() + 1, whole.end(), 0xF1) - whole.begin());
    // sectionEnd counts the bytes up to and including the first 0xF1, so the longest cut here
    // lacks just that byte. Should an 0xF1 turn up earlier inside the data, the loop merely gets
    // shorter and its claim still holds.
    for (size_t length = 1; length < sectionEnd; ++length)
        EXPECT_FALSE(readBuffer(whole.data(), length).ok) << length;
    for (size_t at = 0; at < whole.size(); ++at) {
        // Each value goes into a fresh copy, so one byte at most differs from the whole buffer. A
        // value may equal the byte it replaces or do no harm, so a good result is allowed; an
        // error must point at a byte that exists.
        for (int value : {0x00, 0x01, 0x03, 0x04, 0x40, 0x5F, 0xF2, 0xF4, 0xFF}) {
            Bytes damaged = whole;
            damaged[at] = static_cast<unsigned char>(value);
            const BufferTree tree = readBuffer(damaged.data(), damaged.size());
            if (!tree.ok) {
                EXPECT_LT(tree.errorOffset, damaged.size());
            }
        }
    }
}

TEST(BufferReader, ReportsWhereTheLayoutBreaks)
{
    struct Case {
        const char* what;
        Bytes bytes;
        size_t offset;
        const char* part;
    };
    // Five bytes open the customer and each place adds four. The 63 places before it are accepted
    // and the marker of the 64th, at 5 + 63 * 4 = 257, is refused; 70 places reach well past that.
    Bytes deep = {0x01, 0x02, 0x30, 'C', 0};
    for (int i = 0; i < 70; ++i)
        deep.insert(deep.end(), {0x03, 0x20, 'P', 0});
    // The offset names the start of the faulty item, not the place where reading stopped: the
    // endless text is reported at its tag 0x30, offset 2, and the cut entry at its tag 0x5F,
    // offset 3.
    const std::vector<Case> cases = {
        {"stray byte at the top", {0x01, 0xF1, 0x55}, 2, "unexpected byte 0x55"},
        {"unknown equipment tag", {0x01, 0x02, 0x30, 'C', 0, 0x04, 0x50, 'E', 0, 0x40, 0xF4, 0xF2, 0xF1}, 9,
         "unknown equipment tag 0x40"},
        {"text without end", {0x01, 0x02, 0x30, 'C'}, 2, "no 0x00"},
        {"cut entry", {0x01, 0x02, 0x04, 0x5F, 0x81, 1, 2}, 3, "cut short"},
        {"closer of another block", {0x01, 0x02, 0x30, 'C', 0, 0xF3}, 5, "unexpected marker 0xF3"},
        {"nested too deep", deep, 5 + 63 * 4, "nested deeper"},
    };
    for (const Case& c : cases) {
        const BufferTree tree = readBuffer(c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(tree.ok) << c.what;
        EXPECT_EQ(tree.errorOffset, c.offset) << c.what;
        EXPECT_NE(tree.error.find(c.part), std::string::npos) << c.what << ": " << tree.error;
    }
}

TEST(BufferReader, ReadsWhatImportBuffersCarry)
{
    // The 0x18 at the end of the customer's name marks a template and must not stay in the name.
    // Tags 0x5A and 0x51 are kept as other fields of the equipment, and 0x71 and 0x70 as those of
    // the technician.
    const Bytes bytes = {
        0x01, 0x00, 0x02, 0x30, 'C', 0x18, 0, 0x00, 0x31, 'x', 0,   // template customer, a 0 and another tag
        0x03, 0x20, 'P', 0, 0x04, 0x50, 'E', 0, 0x5A, 7, 0x51, 'n', 'o', 't', 'e', 0,
        0x5F, 0xB1, 0x00, 0x5D, 0x7F, 0xF4, 0xF3, 0xF2, 0xF1,
        0x07, 0x08, 0x70, 'a', 0, 0x71, 'b', 0, 0x72, 'N', 'a', 'm', 'e', 0, 0xF8,  // section left open
    };
    const BufferTree tree = readBuffer(bytes.data(), bytes.size());
    ASSERT_TRUE(tree.ok) << tree.error;
    ASSERT_EQ(tree.customers.size(), 1u);
    EXPECT_EQ(tree.customers[0].name, "C");
    EXPECT_TRUE(tree.customers[0].isTemplate);
    ASSERT_EQ(tree.customers[0].otherFields.size(), 1u);
    // The calls of at() throw if the place or the equipment is absent, so the test fails instead
    // of reading past the end.
    const BufferNode& e = tree.customers[0].children.at(0).children.at(0);
    EXPECT_EQ(e.name, "E");
    EXPECT_EQ(e.status, 0x7F);
    EXPECT_EQ(e.otherFields.size(), 2u);
    ASSERT_EQ(e.entries.size(), 1u);
    EXPECT_EQ(e.entries[0].state, 0);
    // The buffer ends after the technician's own closer 0xF8. Unlike the customer section, this
    // one may stay open without an error, and the flag is how a caller learns of it.
    EXPECT_FALSE(tree.technicianSectionClosed);
    ASSERT_EQ(tree.technicians.size(), 1u);
    EXPECT_EQ(tree.technicians[0].name, "Name");
    EXPECT_EQ(tree.technicians[0].otherFields.size(), 2u);
    EXPECT_FALSE(tree.hasInstrument);
}

}  // namespace
