// The cursor must read every byte string as readBuffer does: a tree rebuilt
// from its items equals readBuffer's, stopped at the same offset with the same
// message, for the sample export, every cut of it, bytes flipped all over it,
// and buffers whose names stand after their children or repeat.
#include "codec/buffer_reader.h"
#include "codec/buffer_stream.h"
#include "codec/export_buffer.h"
#include "sim/export_stream.h"
#include "sim/sample_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessavo::codec {
namespace {

using namespace std::string_literals;

using Bytes = std::vector<unsigned char>;
using Item = BufferItem::Kind;

void takeName(std::string_view raw, std::string& name, bool& isTemplate)
{
    name.clear();
    for (const char c : raw) {
        if (static_cast<uint8_t>(c) == exportbuf::kTemplateMarker)
            isTemplate = true;
        else
            name.push_back(c);
    }
}

void fill(BufferCursor& parent, const BufferItem& block, BufferNode& node)
{
    node.kind = block.block == BlockKind::Customer ? BufferNode::Kind::Customer
                : block.block == BlockKind::Place  ? BufferNode::Kind::Place
                                                   : BufferNode::Kind::Equipment;
    node.offset = block.offset;
    BufferCursor c(parent, block);
    BufferItem it;
    while (c.next(it)) {
        switch (it.kind) {
        case Item::Name:
            takeName(it.value, node.name, node.isTemplate);
            node.hasName = true;
            break;
        case Item::Field: node.otherFields.emplace_back(it.tag, std::string(it.value)); break;
        case Item::Timestamp:
            node.hasTimestamp = true;
            std::memcpy(node.timestamp, it.timestamp, 4);
            break;
        case Item::TechnicianRef:
            node.hasTechnicianRef = true;
            node.technicianRef = it.byte;
            break;
        case Item::Status:
            node.hasStatus = true;
            node.status = it.byte;
            break;
        case Item::Entry: {
            BufferEntry e;
            e.offset = it.offset;
            e.code = it.code;
            e.check = it.check;
            e.state = it.state;
            e.value = it.measured;
            e.format = it.format;
            e.unit = std::string(it.unit);
            e.low = it.low;
            e.high = it.high;
            node.entries.push_back(e);
            break;
        }
        case Item::Block:
            node.children.emplace_back();
            fill(c, it, node.children.back());
            break;
        }
    }
    node.closed = c.closed();
    parent.resume(c);
}

BufferTree treeOf(const Bytes& bytes)
{
    BufferTree tree;
    BufferCursor top(bytes.data(), bytes.size());
    BufferItem section;
    while (top.next(section)) {
        BufferCursor c(top, section);
        BufferItem it;
        while (c.next(it)) {
            if (section.block == BlockKind::CustomerSection) {
                tree.customers.emplace_back();
                fill(c, it, tree.customers.back());
            } else if (section.block == BlockKind::TechnicianSection) {
                BufferTechnician t;
                t.offset = it.offset;
                BufferCursor tc(c, it);
                BufferItem f;
                while (tc.next(f)) {
                    if (f.kind == Item::Name) {
                        t.name = std::string(f.value);
                        t.hasName = true;
                    } else {
                        t.otherFields.emplace_back(f.tag, std::string(f.value));
                    }
                }
                t.closed = tc.closed();
                c.resume(tc);
                tree.technicians.push_back(t);
            } else if (it.tag == exportbuf::kTagInstrumentName) {
                tree.instrumentName = std::string(it.value);
            } else if (it.tag == exportbuf::kTagInstrumentSerial) {
                tree.instrumentSerial = std::string(it.value);
            }
        }
        if (section.block == BlockKind::CustomerSection) {
            tree.hasCustomerSection = true;
            tree.customerSectionClosed = tree.customerSectionClosed || c.closed();
        } else if (section.block == BlockKind::TechnicianSection) {
            tree.hasTechnicianSection = true;
            tree.technicianSectionClosed = tree.technicianSectionClosed || c.closed();
        } else {
            tree.hasInstrument = true;
            tree.instrumentClosed = tree.instrumentClosed || c.closed();
        }
        top.resume(c);
    }
    tree.ok = top.ok();
    tree.errorOffset = top.errorOffset();
    tree.error = top.error();
    return tree;
}

bool sameFloat(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expectSame(const BufferNode& a, const BufferNode& b)
{
    SCOPED_TRACE("block at offset " + std::to_string(a.offset));
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.closed, b.closed);
    EXPECT_EQ(a.hasName, b.hasName);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.isTemplate, b.isTemplate);
    EXPECT_EQ(a.otherFields, b.otherFields);
    EXPECT_EQ(a.hasTimestamp, b.hasTimestamp);
    EXPECT_EQ(0, std::memcmp(a.timestamp, b.timestamp, 4));
    EXPECT_EQ(a.hasTechnicianRef, b.hasTechnicianRef);
    EXPECT_EQ(a.technicianRef, b.technicianRef);
    EXPECT_EQ(a.hasStatus, b.hasStatus);
    EXPECT_EQ(a.status, b.status);
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const BufferEntry &x = a.entries[i], &y = b.entries[i];
        EXPECT_TRUE(x.offset == y.offset && x.code == y.code && x.check == y.check && x.state == y.state &&
                    sameFloat(x.value, y.value) && x.format == y.format && x.unit == y.unit &&
                    sameFloat(x.low, y.low) && sameFloat(x.high, y.high))
            << "entry at offset " << x.offset;
    }
    ASSERT_EQ(a.children.size(), b.children.size());
    for (size_t i = 0; i < a.children.size(); ++i)
        expectSame(a.children[i], b.children[i]);
}

void expectReadsAsTree(const Bytes& bytes, const std::string& what)
{
    SCOPED_TRACE(what);
    const BufferTree want = readBuffer(bytes.data(), bytes.size());
    const BufferTree got = treeOf(bytes);
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.errorOffset, want.errorOffset);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.hasCustomerSection, want.hasCustomerSection);
    EXPECT_EQ(got.customerSectionClosed, want.customerSectionClosed);
    EXPECT_EQ(got.hasTechnicianSection, want.hasTechnicianSection);
    EXPECT_EQ(got.technicianSectionClosed, want.technicianSectionClosed);
    EXPECT_EQ(got.hasInstrument, want.hasInstrument);
    EXPECT_EQ(got.instrumentClosed, want.instrumentClosed);
    EXPECT_EQ(got.instrumentName, want.instrumentName);
    EXPECT_EQ(got.instrumentSerial, want.instrumentSerial);
    ASSERT_EQ(got.technicians.size(), want.technicians.size());
    for (size_t i = 0; i < got.technicians.size(); ++i) {
        const BufferTechnician &x = got.technicians[i], &y = want.technicians[i];
        EXPECT_TRUE(x.offset == y.offset && x.closed == y.closed && x.name == y.name && x.hasName == y.hasName &&
                    x.otherFields == y.otherFields)
            << "technician at offset " << x.offset;
    }
    ASSERT_EQ(got.customers.size(), want.customers.size());
    for (size_t i = 0; i < got.customers.size(); ++i)
        expectSame(got.customers[i], want.customers[i]);
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

TEST(BufferCursor, ReadsTheSampleExportEveryCutAndFlipAsTheTreeReaderDoes)
{
    const Bytes whole = sim::exportStream(sim::sampleImage(), "KAVLO", "041234");
    ASSERT_GT(whole.size(), 100u);
    expectReadsAsTree(whole, "the sample export");
    for (size_t cut = 0; cut < whole.size(); ++cut)
        expectReadsAsTree(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)),
                          "cut at " + std::to_string(cut));
    // Every byte set to a zero, and to one of a marker, a tag, a check code, a
    // closing marker or a template marker in turn.
    const unsigned char kinds[] = {0x03, 0x04, 0x20, 0x5F, 0xB0, 0xF3, 0xF4, 0x18};
    for (size_t at = 0; at < whole.size(); ++at) {
        for (const unsigned char b : {static_cast<unsigned char>(0x00), kinds[at % sizeof kinds]}) {
            Bytes flipped = whole;
            flipped[at] = b;
            expectReadsAsTree(flipped, "byte " + std::to_string(at) + " set to " + std::to_string(b));
            if (HasFailure())
                return;
        }
    }
}

TEST(BufferCursor, ReadsOddPlacementsAsTheTreeReaderDoes)
{
    const std::string nested63 = [] {
        std::string s = "\x01\x02";
        for (int i = 0; i < 63; ++i)
            s += ("\x03 L\x00"s);
        s += ("\x04PE\x00\xF4"s);
        for (int i = 0; i < 63; ++i)
            s += "\xF3";
        return s + "\xF2\xF1";
    }();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"names after children, twice, the marker in the first only",
         ("\x01\x02\x03\x04Pa\x00\xF4 late\x00\xF3 \x18" "first\x00\x03 x\x00 y\x00\xF3\xF2\xF1"s)},
        {"sections twice and in another order, padding between",
         ("\x09tN\x00\xF9\x00\x00\x07\x08rA\x00rB\x00p1\x00\xF8\xF7\x01\x02\x30one\x00\xF2\xF1"
                     "\x01\x02\xF2\xF1\x09uS\x00\xF9"s)},
        {"a technician section the buffer ends", ("\x07\x08rT\x00\xF8"s)},
        {"fields, the 'Z' byte and ignored texts", ("\x01\x02\x41" "a\x00\x04Z\x00Q" "b\x00" "\x5D\x80\xF4\xF2\xF1"s)},
        {"a unit of four bytes without its zero",
         ("\x01\x02\x04\x5F\x81\x00\x00\x80\x3F\x01OHMS\x00\x00\x80\x3F\x00\x00\x80\x3F\xF4\xF2\xF1"s)},
        {"blocks as deep as they go", nested63},
        {"one level deeper than they go", "\x01\x02" + ("\x03"s) + nested63.substr(2)},
    };
    for (const auto& [what, text] : cases)
        expectReadsAsTree(bytesOf(text), what);
}

TEST(BufferCursor, ABlockLeftToNextIsReadOverAsOne)
{
    const Bytes bytes = bytesOf(("\x01\x02\x30" "c\x00\x03\x20p\x00\x04PE\x00\xF4\xF3\x30" "d\x00\xF2\xF1"s));
    BufferCursor top(bytes.data(), bytes.size());
    BufferItem section;
    ASSERT_TRUE(top.next(section));
    BufferCursor customers(top, section);
    BufferItem customer;
    ASSERT_TRUE(customers.next(customer));
    BufferCursor c(customers, customer);
    std::vector<std::string> seen;
    BufferItem it;
    while (c.next(it))
        seen.push_back(it.kind == Item::Name ? std::string(it.value) : it.kind == Item::Block ? "block" : "other");
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "block", "d"}));
    customers.resume(c);
    EXPECT_FALSE(customers.next(customer));
    EXPECT_TRUE(customers.closed());
    top.resume(customers);
    EXPECT_FALSE(top.next(section));
    EXPECT_TRUE(top.ok());
}

}  // namespace
}  // namespace tessavo::codec
