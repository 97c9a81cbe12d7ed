// The encoder's driver, technician and customer tree: numbering in buffer
// order, links, the sequence chain, the pages, and buffers that are not
// well formed.
#include "encoder_support.h"

#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

using namespace enc;

namespace {

// One expected row, brace-initialised by position, so the member order is also the column order of
// the tables: number, type, next, prev, parent, child, flags. A new member has to go at the end,
// or existing rows silently shift.
struct Expect {
    int number;
    int type;
    int next, prev, parent, child;
    int flags;
};

// Compares the type and the link part of the listed records. Numbers that appear in no row go
// unnoticed here, so callers pin the full set of numbers separately with pageNumbers. The checks
// are EXPECT, so one run reports every wrong field, and the trace names the record it belongs to.
void expectRecords(const PageStore& pages, const std::vector<Expect>& rows)
{
    for (const Expect& e : rows) {
        SCOPED_TRACE("record " + std::to_string(e.number));
        const Record r = record(pages, e.number);
        EXPECT_EQ(r.type, e.type);
        EXPECT_EQ(r.links.next, e.next);
        EXPECT_EQ(r.links.prev, e.prev);
        EXPECT_EQ(r.links.parent, e.parent);
        EXPECT_EQ(r.links.child, e.child);
        EXPECT_EQ(r.links.flags, e.flags);
    }
}

// Customer A holding place P1 (E1 with a limit, then E2 without) and place P2,
// then customer B, and a technician.
Bytes exampleBuffer()
{
    // The call order is the byte order, and the numbering follows from it. E1 ends with status
    // 0x80 and three entries, so it gets a sequence; E2 ends with 0x00, so it gets none. The lone
    // limit of 0.3 is what makes the extra limits record under E1. Changing any of this shifts the
    // expected numbers in the tests that use the buffer.
    return Import()
        .section()
        .customer("A")
        .place("P1")
        .equipment("E1")
        .timestamp(0x01, 0x02, 0x03, 0x04)
        .measurement(0x81, 0.12f, 1, "OHM", kMissing, 0.3f)
        .check(0xB0, 0)
        .check(0xB1, 0)
        .status(0x80)
        .endEquipment()
        .equipment("E2")
        .status(0x00)
        .endEquipment()
        .endPlace()
        .place("P2")
        .endPlace()
        .endCustomer()
        .customer("B")
        .endCustomer()
        .technician("Tech")
        .bytes;
}

}  // namespace

TEST_F(EncoderTest, TheExampleTreeIsNumberedAndLinkedRecordByRecord)
{
    const PageStore pages = encodeLogged(exampleBuffer());
    // Customers, places, equipment and limits count up from 1 in buffer order, and record 0 is
    // reserved for the technician. The gap from 7 to 12 comes from the sequence chain, which
    // starts at the next multiple of 4 strictly above the counter: 8 gives 12.
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 12}));
    // Types seen here: 7 technician, 1 customer or place, 2 equipment, 6 limits, 8 sequence.
    // Siblings are linked through next and prev, a parent points at its first child, and every
    // sibling names its parent. So P1 has next 6, because 3 to 5 lie inside it, and P2 points back
    // to 2.
    expectRecords(pages, {
                             {0, 7, kNone, kNone, kNone, kNone, 0},
                             {1, 1, 7, kNone, kNone, 2, 0},  // A
                             {2, 1, 6, kNone, 1, 3, 1},      // P1 holds equipment
                             {3, 2, 5, kNone, 2, 4, 0},      // E1
                             {4, 6, kNone, kNone, 3, kNone, 0},
                             {5, 2, kNone, 3, 2, kNone, 0},  // E2
                             {6, 1, kNone, 2, 1, kNone, 0},  // P2
                             {7, 1, kNone, 1, kNone, kNone, 0},  // B
                             // counter 8 is a multiple of 4: the chain skips to 12
                             {12, 8, kNone, kNone, kNone, kNone, 0},
                         });
    EXPECT_TRUE(linksAreSound(pages));

    EXPECT_EQ(record(pages, 0).bytes[8], 0);
    EXPECT_EQ(record(pages, 0).textAt(9, 22), "Tech");
    EXPECT_EQ(record(pages, 1).textAt(8, 24), "A");
    EXPECT_EQ(record(pages, 2).textAt(8, 24), "P1");
    const Record e1 = record(pages, 3);
    // The four timestamp bytes are stored in buffer order and read back little-endian: 01 02 03 04
    // becomes 0x04030201.
    EXPECT_EQ(e1.u32At(8), 0x04030201u);
    EXPECT_EQ(e1.bytes[12], 0);  // its sequence
    EXPECT_EQ(e1.bytes[13], 0);
    EXPECT_EQ(e1.textAt(14, 18), "E1");
    const Record limits = record(pages, 4);
    // The limits record holds six floats from offset 8 to the end of the 32 bytes. Just the first
    // was given in the buffer; the other five, at 12, 16, 20, 24 and 28, must carry the missing
    // marker, not zero, which would read as a real limit.
    EXPECT_FLOAT_EQ(limits.floatAt(8), 0.3f);
    for (int offset = 12; offset < 32; offset += 4)
        EXPECT_EQ(limits.floatAt(offset), kMissing);
    const Record e2 = record(pages, 5);
    EXPECT_EQ(e2.u32At(8), 0xFFFFFFFFu);  // no timestamp field
    EXPECT_EQ(e2.bytes[12], 0xFF);         // status below 0x80: no sequence
    const Record sequence = record(pages, 12);
    EXPECT_EQ(sequence.bytes[8], 0);
    // One bit per kind of entry the equipment contains, so three entries give 0x7. The mask is
    // read at offset 9, right after the one-byte sequence id at 8, so it is not aligned.
    EXPECT_EQ(sequence.u32At(9), 0x7u);  // 0x81 and both checks
    EXPECT_EQ(sequence.textAt(13, 19), " M.Sequence-000");

    const auto lines = logLines();
    // Matches a complete log line, not a part of one, so spacing, separators and number formats in
    // the expected strings are all significant.
    auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
    EXPECT_TRUE(has(" Inspector: , , Tech; "));
    EXPECT_TRUE(has("Field nr: 0  typ: 7  data: 'Tech'   NEXT: 8191 PREV: 8191 PARNT: 8191 CHILD: 8191"));
    // The log prints type 11 for P1 although its record has type 1 with flag 1. A place holding
    // equipment therefore looks different in the log and in the page.
    EXPECT_TRUE(has("Field nr: 2  typ: 11  data: 'P1'   NEXT: 6 PREV: 8191 PARNT: 1 CHILD: 3"));
    EXPECT_TRUE(has("Field nr: 3  typ: 2  data: 'E1'   NEXT: 5 PREV: 8191 PARNT: 2 CHILD: 4"));
    EXPECT_TRUE(has("Field nr: 12  typ: 8  data: ' M.Sequence-000'   NEXT: 8191 PREV: 8191 PARNT: 8191 CHILD: 8191"));
    EXPECT_TRUE(has(" New inserted:  M.Sequence-000, ID: 0, Int32: 0x00000007"));
    EXPECT_TRUE(has(" limRp = 0.300000 limRpe10a = -100000.000000 limDu10a = -100000.000000 limRisol = -100000.000000 "
                    "limIL = -100000.000000 limIT = -100000.000000"));
    EXPECT_EQ(countLines("Novy eqpt... "), 2u);
    // The records are logged in ascending number, one line each.
    size_t fieldLines = 0;
    // Searching backwards from position 0 can match only at the start of the line, so this counts
    // lines by their prefix.
    for (const auto& line : lines)
        fieldLines += line.rfind("Field nr: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(fieldLines, pages.size());
}

TEST_F(EncoderTest, BuffersWithoutACustomerSectionGiveAnEmptyStore)
{
    // An empty buffer, a customer and technician without the opening 0x01, and a bare 0xF1. The
    // second shows that well-formed blocks are not enough: without the section byte none of them
    // is read, and not even record 0 is written.
    const Bytes cases[] = {
        {},
        {0x02, 0x30, 'A', 0x00, 0xF2, 0xF1, 0x07, 0x08, 0x72, 'T', 0x00, 0xF8},
        {0xF1},
    };
    for (const Bytes& bytes : cases) {
        PageStore pages;
        // The store starts out with a page so that an empty result proves encodeData clears it,
        // and not merely that it added nothing.
        pages.emplace(5, field_t(nullptr, 32));  // an earlier image is emptied
        encode_v16 encoder(false, bytes.data(), static_cast<int>(bytes.size()), "");
        encoder.encodeData(pages);
        EXPECT_TRUE(pages.empty());
    }
}

TEST_F(EncoderTest, RecordZeroIsAlwaysWrittenAndIsATechnicianOnlyWhenThereIsOne)
{
    // Only the section and a technician: exactly one record.
    PageStore pages = encode(Import().section().technician("Jan").bytes);
    ASSERT_EQ(pageNumbers(pages), std::vector<int>{0});
    EXPECT_EQ(record(pages, 0).type, 7);

    // The single byte 0x01: an empty section, no technician section. Record 0
    // carries the unused type 0xFF so that it is not read as a technician.
    std::vector<std::string> warnings;
    // The same store is assigned over, so the second half sees just the pages of the one-byte
    // buffer.
    pages = encode({0x01}, &warnings);
    ASSERT_EQ(pageNumbers(pages), std::vector<int>{0});
    const Record r = record(pages, 0);
    EXPECT_EQ(r.type, 0xFF);
    EXPECT_EQ(r.links.next, kNone);
    EXPECT_EQ(r.links.child, kNone);
    EXPECT_EQ(r.links.flags, 0);
    // Everything after the 8-byte header keeps the 0xFF filler, whereas a technician with an empty
    // name would have zeros at offsets 8 and 9.
    for (int i = 8; i < 32; ++i)
        EXPECT_EQ(r.bytes[static_cast<size_t>(i)], 0xFF);
    EXPECT_EQ(warnings.size(), 2u);  // the section is not closed; no technician
}

TEST_F(EncoderTest, TechnicianBlockFields)
{
    // A case supplies everything after the leading 0x01. In these bytes 0xF1 0x07 opens the
    // technician section, 0x08 opens a block, 0x72 introduces the name, which runs to a zero byte,
    // and 0xF8 closes the block.
    struct Case {
        const char* what;
        Bytes section;  // from the 0xF1 of the customer section on
        std::string name;
    };
    const std::string thirty(30, 'x');
    // Several rows put a byte with a structural meaning where it must not have one, such as 0xF8
    // inside a text. The literal for that row is split after \xF8 because B is a hex digit and
    // would otherwise be taken into the escape.
    const Case cases[] = {
        {"cut to 22", Import().technician(thirty).bytes, std::string(22, 'x')},
        {"empty", Import().technician("").bytes, ""},
        {"0xF8 inside a value is a letter", Import().raw({0xF1, 0x07, 0x08, 0x72, 'A', 0xF8, 'B', 0x00, 0xF8}).bytes,
         "A\xF8"
         "B"},
        {"a second 0x72 appends", Import().raw({0xF1, 0x07, 0x08, 0x72, 'A', 'b', 0, 0x72, 'C', 0, 0xF8}).bytes, "AbC"},
        {"other tags are skipped", Import().raw({0xF1, 0x07, 0x08, 0x73, 'z', 0, 0, 0x72, 'N', 0, 0xF8}).bytes, "N"},
        {"0xF1 bytes before the pair are passed over",
         Import().raw({0xF1, 0x99, 0xF1, 0xF1, 0x07, 0x08, 0x72, 'N', 0, 0xF8}).bytes, "N"},
        {"bytes before the block are skipped", Import().raw({0xF1, 0x07, 0x99, 0x72, 0x08, 0x72, 'N', 0, 0xF8}).bytes,
         "N"},
        {"only the first block", Import().raw({0xF1, 0x07, 0x08, 0x72, 'A', 0, 0xF8, 0x08, 0x72, 'B', 0, 0xF8}).bytes,
         "A"},
        {"converted", Import().raw({0xF1, 0x07, 0x08, 0x72, 0x8A, 0xE5, 0xC8, 0, 0xF8}).bytes, "\xA9\xB5\xC8"},
        {"runs to the end of the buffer", Import().raw({0xF1, 0x07, 0x08, 0x72, 'E', 'n', 'd'}).bytes, "End"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The customer section is opened but left empty, so the parser goes straight on to the
        // technician bytes under test.
        Bytes bytes = {0x01};
        bytes.insert(bytes.end(), c.section.begin(), c.section.end());
        const Record r = record(encode(bytes), 0);
        EXPECT_EQ(r.type, 7);
        EXPECT_EQ(r.bytes[8], 0);
        EXPECT_EQ(r.textAt(9, 23), c.name);
        // The name is followed by one zero and then filler. With the name cut to 22 characters the
        // zero falls on offset 9 + 22 = 31, the last byte of the record, and the loop below has
        // nothing left to check. With an empty name the zero is at 9 and the filler starts at 10.
        EXPECT_EQ(r.bytes[9 + c.name.size()], 0);
        for (size_t i = 10 + c.name.size(); i < 32; ++i)
            EXPECT_EQ(r.bytes[i], 0xFF) << i;
    }
}

TEST_F(EncoderTest, InspectorLineCarriesTheThreeTexts)
{
    // Tags 0x70, 0x71 and 0x72 are all logged, in this order. A missing one leaves an empty place
    // between the commas, as in the example tree, where only 0x72 is present.
    encodeLogged(Import().section().raw({0xF1, 0x07, 0x08, 0x70, 'P', 0, 0x71, 'Q', 0, 0x72, 'R', 0, 0xF8}).bytes);
    EXPECT_EQ(countLines(" Inspector: P, Q, R; "), 1u);
}

TEST_F(EncoderTest, AnF1_07PairInsideEquipmentDataIsNotTakenForTheTechnicianSection)
{
    // The timestamp bytes hold the pair; the technician is the one after the
    // customer section.
    const Bytes bytes = Import()
                            .section()
                            .customer("C")
                            .place("P")
                            .equipment("E")
                            .timestamp(0xF1, 0x07, 0x08, 0x72)
                            .endEquipment()
                            .endPlace()
                            .endCustomer()
                            .technician("Real")
                            .bytes;
    const PageStore pages = encode(bytes);
    EXPECT_EQ(record(pages, 0).textAt(9, 22), "Real");
    // The pair must also survive as data: F1 07 08 72 read little-endian is 0x720807F1. Record 3
    // is the equipment, after customer 1 and place 2.
    EXPECT_EQ(record(pages, 3).u32At(8), 0x720807F1u);
}

TEST(Czech2Kavlo, ChangesTheLettersIso8859KeepsElsewhereAndNothingElse)
{
    // The table must be applied once per byte. Some results are keys themselves: 0xE6 becomes 0xE5
    // and 0x9F becomes 0xBC, and a second pass would turn these into 0xB5 and 0xA5.
    const std::map<int, int> changed = {{0x8A, 0xA9}, {0x8C, 0xA6}, {0x8D, 0xAB}, {0x8E, 0xAE}, {0x8F, 0xAC},
                                        {0x9A, 0xB9}, {0x9C, 0xB6}, {0x9D, 0xBB}, {0x9E, 0xBE}, {0x9F, 0xBC},
                                        {0xA1, 0xB7}, {0xBC, 0xA5}, {0xE5, 0xB5}, {0xE6, 0xE5}, {0xF6, 0xF5}};
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c) {
        const auto it = changed.find(c);
        EXPECT_EQ(encode_v16::czech2kavlo(static_cast<unsigned char>(c)), it == changed.end() ? c : it->second) << c;
    }
}

TEST_F(EncoderTest, CustomerAndPlaceNames)
{
    // Closing bytes count as such only in tag position. Inside a name, 0xF3 and 0xF2 are letters
    // until the terminating zero, so a parser that scanned for them would end the place or the
    // customer too early.
    const PageStore pages = encode(Import()
                                       .section()
                                       .customer(std::string(30, 'c'))
                                       .place("Kon\xF3")  // ó, the place's closing byte, inside its name
                                       .endPlace()
                                       .endCustomer()
                                       // 0x00 bytes in tag position are skipped, other tags ignored,
                                       // and ň (0xF2) inside the name is a letter
                                       .raw({0x02, 0x00, 0x00, 0x31, 'x', 0x00, 0x30, 0x8A, 'b', 0xF2, 0x00, 0x00, 0xF2})
                                       .technician("")
                                       .bytes);
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 3}));
    const Record first = record(pages, 1);
    // Customer and place names have the 24 bytes from offset 8 to 31. A name of 30 letters is cut
    // to 23, leaving offset 31 for the terminating zero.
    EXPECT_EQ(first.textAt(8, 24), std::string(23, 'c'));
    EXPECT_EQ(first.bytes[31], 0);
    EXPECT_EQ(record(pages, 2).textAt(8, 24), "Kon\xF3");
    EXPECT_EQ(record(pages, 2).type, 1);
    EXPECT_EQ(record(pages, 2).links.flags, 0);
    const Record second = record(pages, 3);
    // Tag 0x31 and its text leave no trace, and 0x8A goes through the letter conversion to 0xA9.
    // The literal is split because b would be read as another hex digit.
    EXPECT_EQ(second.textAt(8, 24), "\xA9" "b\xF2");
    EXPECT_EQ(second.links.child, kNone);
    // Customers are chained with each other: the previous one is customer 1, not record 2, which
    // is a place inside it.
    EXPECT_EQ(second.links.prev, 1);
    EXPECT_TRUE(linksAreSound(pages));
}

TEST_F(EncoderTest, TemplateCustomersAndPlacesGetNoRecord)
{
    // A name starting with 0x18 marks a template, and the marker is dropped from the texts in the
    // log and in the sequence record. Nothing inside the template customer takes a number, so B
    // follows A directly as 2.
    const Bytes bytes = Import()
                            .section()
                            .customer("A")
                            .endCustomer()
                            .customer("\x18T")
                            .place("\x18TP")
                            .equipment("\x18TE")
                            .check(0xB0, 0)
                            .endEquipment()
                            .endPlace()
                            .endCustomer()
                            .customer("B")
                            .endCustomer()
                            .technician("")
                            .bytes;
    const PageStore pages = encodeLogged(bytes);
    // The template sequence is written although no equipment uses it.
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 4}));
    EXPECT_EQ(record(pages, 1).links.next, 2);
    EXPECT_EQ(record(pages, 2).links.prev, 1);
    EXPECT_EQ(record(pages, 2).textAt(8, 24), "B");
    // A sequence that comes from a template carries the template's name, unlike the generated name
    // in the example tree.
    EXPECT_EQ(record(pages, 4).textAt(13, 19), "TE");
    EXPECT_EQ(countLines("Customer TEMPLATE - T"), 1u);
    EXPECT_EQ(countLines("Place TEMPLATE - TP"), 1u);
    EXPECT_EQ(countLines("KavloProfi 1.x TEMPLATE - TE : 1 ID: 0"), 1u);
    EXPECT_TRUE(linksAreSound(pages));
}

TEST_F(EncoderTest, EquipmentDirectlyInsideACustomerIsItsChild)
{
    std::vector<std::string> warnings;
    const PageStore pages = encode(Import()
                                       .section()
                                       .customer("C")
                                       .equipment("E")
                                       .timestamp(1, 2, 3, 4)
                                       .endEquipment()
                                       .place("P")
                                       .endPlace()
                                       .endCustomer()
                                       .technician("")
                                       .bytes,
                                   &warnings);
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 3}));
    const Record customer = record(pages, 1);
    EXPECT_EQ(customer.type, 1);
    // The flag says that the record holds equipment directly, and it applies to customers as well
    // as to places.
    EXPECT_EQ(customer.links.flags, 1);
    EXPECT_EQ(customer.links.child, 2);
    EXPECT_EQ(record(pages, 2).type, 2);
    EXPECT_EQ(record(pages, 2).u32At(8), 0x04030201u);
    // Equipment and places under the same parent share a single sibling chain in buffer order, so
    // the place at 3 points back to the equipment at 2.
    EXPECT_EQ(record(pages, 3).links.prev, 2);
    EXPECT_TRUE(linksAreSound(pages));
    EXPECT_TRUE(warnings.empty());
}

// Templates mixed with ordinary blocks: numbers are handed out as before, but
// no link may lead to a record that is not written.
TEST_F(EncoderTest, TemplatesAmongOrdinarySiblingsLeaveNoDanglingLinks)
{
    // Inside an ordinary customer a template still uses up its number, unlike blocks within a
    // template customer. Numbers 2, 4 and 6 are therefore spent but have no page.
    const Bytes bytes = Import()
                            .section()
                            .customer("C")
                            .place("\x18TP")  // a template place first: takes number 2
                            .endPlace()
                            .place("P")  // 3
                            .equipment("\x18T1")  // 4, template first in the chain
                            .endEquipment()
                            .equipment("E1")  // 5
                            .endEquipment()
                            .equipment("\x18T2")  // 6
                            .endEquipment()
                            .equipment("E2")  // 7
                            .endEquipment()
                            .endPlace()
                            .endCustomer()
                            .technician("")
                            .bytes;
    const PageStore pages = encode(bytes);
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 3, 5, 7}));
    // The links have to step over the unwritten numbers: the child is 3, not 2, the first
    // equipment of P is 5, not 4, and 5 is joined to 7 past 6. Record 3 must have no prev, since
    // the sibling before it was the template.
    EXPECT_EQ(record(pages, 1).links.child, 3);
    EXPECT_EQ(record(pages, 3).links.prev, kNone);
    EXPECT_EQ(record(pages, 3).links.child, 5);
    EXPECT_EQ(record(pages, 5).links.next, 7);
    EXPECT_EQ(record(pages, 7).links.prev, 5);
    EXPECT_TRUE(linksAreSound(pages));
}

TEST_F(EncoderTest, OrdinaryBlocksInsideATemplateAreLeftOutWithIt)
{
    std::vector<std::string> warnings;
    // Being a template is inherited: Q and E carry no marker but are dropped with the customer
    // around them. Templates as such still yield their sequence, so the equipment TE leaves a
    // record behind.
    const Bytes bytes = Import()
                            .section()
                            .customer("\x18T")
                            .place("Q")  // no marker of its own
                            .equipment("E")
                            .measurement(0x81, 1.0f, 0, "OHM", kMissing, 2.0f)
                            .status(0x80)
                            .endEquipment()
                            .equipment("\x18TE")
                            .check(0xB1, 0)
                            .endEquipment()
                            .endPlace()
                            .endCustomer()
                            .customer("B")
                            .endCustomer()
                            .technician("")
                            .bytes;
    const PageStore pages = encode(bytes, &warnings);
    // B takes the first free number; the template equipment's sequence stays.
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 4}));
    EXPECT_EQ(record(pages, 1).textAt(8, 24), "B");
    // Only the check 0xB1 of the template equipment is in the mask. The 0x81 measurement belongs
    // to E, which was left out, and must not leak into this sequence.
    EXPECT_EQ(record(pages, 4).u32At(9), 0x2u);
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(linksAreSound(pages));
}

TEST_F(EncoderTest, ATemplateMarkerAfterThePlacesDropsThemAndNumbersTheNextCustomerAfterThem)
{
    std::vector<std::string> warnings;
    // The name tag comes after the place, so the customer is recognised as a template only when 1
    // and 2 have been handed out. Neither is taken back: both records are dropped and B continues
    // with 3.
    const Bytes bytes = Import()
                            .section()
                            .raw({0x02})
                            .place("P")  // numbered 2 while the customer still looked ordinary
                            .endPlace()
                            .raw({0x30, 0x18, 'T', 0x00, 0xF2})
                            .customer("B")
                            .endCustomer()
                            .technician("")
                            .bytes;
    const PageStore pages = encode(bytes, &warnings);
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 3}));
    EXPECT_EQ(record(pages, 3).textAt(8, 24), "B");
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(linksAreSound(pages));
}

TEST_F(EncoderTest, BlocksCutOffByTheEndOfTheBufferAreClosedThere)
{
    std::vector<std::string> warnings;
    // The one endPlace closes Q, the inner place, so E belongs to P as a sibling of Q. P, the
    // customer and the section are still open when the bytes run out.
    const Bytes bytes = Import()
                            .section()
                            .customer("A")
                            .place("P")
                            .place("Q")
                            .endPlace()
                            .equipment("E")
                            .timestamp(9, 8, 7, 6)
                            .bytes;
    const PageStore pages = encode(bytes, &warnings);
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(record(pages, 1).links.child, 2);
    EXPECT_EQ(record(pages, 2).links.child, 3);
    EXPECT_EQ(record(pages, 3).links.next, 4);
    EXPECT_EQ(record(pages, 4).textAt(14, 18), "E");
    EXPECT_EQ(record(pages, 4).u32At(8), 0x06070809u);
    EXPECT_TRUE(linksAreSound(pages));
    // equipment, place and customer closed; the section not closed; no technician
    EXPECT_EQ(warnings.size(), 5u);

    // Each warning stays one line, whatever bytes the names hold.
    encode({0x01, 0x02, 0x30, 'a', 0x0A, 'b', 0x0D}, &warnings);
    ASSERT_FALSE(warnings.empty());
    for (const std::string& warning : warnings)
        EXPECT_EQ(warning.find_first_of("\n\r"), std::string::npos) << warning;
}

TEST_F(EncoderTest, AnEncoderThatKeepsNoWarningsWritesTheSameImage)
{
    // Cut off, unclosed and without a technician: five warnings when kept.
    const Bytes bytes =
        Import().section().customer("A").place("P").place("Q").endPlace().equipment("E").timestamp(9, 8, 7, 6).bytes;
    std::vector<std::string> warnings;
    const PageStore kept = encode(bytes, &warnings);
    ASSERT_EQ(warnings.size(), 5u);

    // The accumulator is shared between encoders and outlives them, so it is reset before this
    // directly built encoder runs; both images must start from the same state to be comparable.
    tessavo::codec::resetMeasurementAccumulator();
    encode_v16 quiet(false, bytes.data(), static_cast<int>(bytes.size()), std::string());
    quiet.keepWarnings(false);
    PageStore pages;
    quiet.encodeData(pages);
    EXPECT_TRUE(quiet.warnings().empty());
    ASSERT_EQ(pageNumbers(pages), pageNumbers(kept));
    for (const auto& [number, page] : pages) {
        const field_t& other = kept.at(number);
        // The length is asserted first because memcmp reads that many bytes from both pages. The
        // content is compared, since the two stores own separate buffers.
        ASSERT_EQ(page.length, other.length) << number;
        EXPECT_EQ(std::memcmp(page.data.get(), other.data.get(), static_cast<size_t>(page.length)), 0) << number;
    }
}

TEST_F(EncoderTest, DeepPlacesAreReadWithoutRecursionAndTooDeepOnesFail)
{
    // Record 0, customer 1 and places 2 to 2001 make 2002 pages. The innermost place is 2001 and
    // its parent is the one just above it. A parser that called itself per level would tie this
    // depth to the thread's stack.
    Import deep;
    deep.section().customer("C");
    for (int i = 0; i < 2000; ++i)
        deep.place("p");
    for (int i = 0; i < 2000; ++i)
        deep.endPlace();
    deep.endCustomer().technician("");
    const PageStore pages = encode(deep.bytes);
    EXPECT_EQ(pages.size(), 2002u);
    EXPECT_EQ(record(pages, 2001).links.parent, 2000);
    EXPECT_EQ(record(pages, 2000).type, 1);  // holds only a place
    EXPECT_TRUE(linksAreSound(pages));

    // Inside a template the levels take no numbers; the depth is bounded all the same.
    Import tooDeep;
    tooDeep.section().customer("\x18T");
    // Each 0x03 opens another place that is never closed. Since these levels use no record
    // numbers, the number limit cannot stop them, and a separate bound on depth has to.
    for (int i = 0; i < 9000; ++i)
        tooDeep.raw({0x03});
    PageStore store;
    encode_v16 encoder(false, tooDeep.bytes.data(), static_cast<int>(tooDeep.bytes.size()), "");
    EXPECT_THROW(encoder.encodeData(store), std::runtime_error);
    EXPECT_TRUE(store.empty());
}

TEST_F(EncoderTest, ABufferNeedingRecordNumbersAbove8190FailsAndLeavesTheStoreEmpty)
{
    // Customer 1, place 2, then one number per equipment.
    for (const int equipment : {8188, 8189}) {
        Import big;
        big.section().customer("C").place("P");
        for (int i = 0; i < equipment; ++i)
            big.equipment("e").endEquipment();
        big.endPlace().endCustomer().technician("");
        PageStore pages;
        // A page is put in beforehand so that the failing run shows the store is emptied on an
        // exception too, and no old or half-built image is left.
        pages.emplace(7, field_t(nullptr, 32));
        encode_v16 encoder(false, big.bytes.data(), static_cast<int>(big.bytes.size()), "");
        if (equipment == 8188) {
            encoder.encodeData(pages);
            EXPECT_EQ(pages.size(), 8191u);
            EXPECT_EQ(pages.rbegin()->first, 8190);
        } else {
            try {
                encoder.encodeData(pages);
                // Reached only if encodeData returned normally. Without it a missing exception
                // would pass unnoticed, because the message checks are in the handler.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("8191"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("8190"), std::string::npos) << e.what();
            }
            EXPECT_TRUE(pages.empty());
        }
    }
}

TEST_F(EncoderTest, SequenceRecordsAlsoCountAgainstTheLimit)
{
    // 8184 equipment end at record 8186, counter 8187: the chain starts at 8188
    // and its fourth record would be 8191.
    Import big;
    big.section().customer("C").place("P");
    // Four different codes give the first four equipment different contents, so they need four
    // sequence records: 8188, 8189, 8190 and 8191. The tree alone would fit, which shows that the
    // limit is checked again while the chain is written.
    const uint8_t codes[] = {0x81, 0x82, 0x83, 0x87};
    for (int i = 0; i < 8184; ++i) {
        big.equipment("e");
        if (i < 4)
            big.measurement(codes[i], 1.0f, 0, "V", kMissing, kMissing);
        big.status(0x80).endEquipment();
    }
    big.endPlace().endCustomer().technician("");
    PageStore pages;
    encode_v16 encoder(false, big.bytes.data(), static_cast<int>(big.bytes.size()), "");
    EXPECT_THROW(encoder.encodeData(pages), std::runtime_error);
    EXPECT_TRUE(pages.empty());
}

// What an encode of `bytes` ends with: "image" or the reason it gave up,
// with its repairs and an entry it left pending; a dry run or a whole one.
struct Outcome {
    // Holds the full exception text on failure, so comparing two outcomes also compares the reason
    // and the numbers quoted in it.
    std::string end;
    int repairs = 0, pending = 0;
    size_t pages = 0;
    // The defaulted comparison covers every member, so a field added later is compared without
    // further work, and has to be equal in dry and whole runs.
    bool operator==(const Outcome&) const = default;
};

Outcome encodeOnce(const Bytes& bytes, bool dry)
{
    encode_v16 encoder(false, bytes.data(), static_cast<int>(bytes.size()), "");
    // With sharing switched off, the whole run and the dry run of the same bytes do not depend on
    // each other through the common accumulator, and no reset is needed between them.
    encoder.shareAccumulator(false);
    encoder.dryRun(dry);
    PageStore pages;
    Outcome o;
    try {
        encoder.encodeData(pages);
        o.end = "image";
    } catch (const std::runtime_error& e) {
        o.end = e.what();
    }
    // Read after the handler, so a run that gave up reports its counts up to that point as well.
    // Other exception types are not caught and fail the test.
    o.repairs = encoder.repairs();
    o.pending = encoder.pendingPositions();
    o.pages = pages.size();
    return o;
}

TEST_F(EncoderTest, ADryRunGivesUpExactlyWhereTheEncodeDoesAndMakesNoImage)
{
    // Builds count equipment in one place, the first measured of them with a measurement. measured
    // must not exceed 4, the number of codes.
    auto equipmentInAPlace = [](int count, int measured) {
        Import big;
        big.section().customer("C").place("P");
        const uint8_t codes[] = {0x81, 0x82, 0x83, 0x87};
        for (int i = 0; i < count; ++i) {
            big.equipment("e");
            if (i < measured)
                big.measurement(codes[i], 1.0f, 0, "V", kMissing, kMissing);
            big.status(0x80).endEquipment();
        }
        big.endPlace().endCustomer().technician("");
        return big.bytes;
    };
    Import tooDeep;
    tooDeep.section().customer("\x18T");
    for (int i = 0; i < 9000; ++i)
        tooDeep.raw({0x03});
    Import cut;
    cut.section().customer("A").place("P").place("Q").endPlace().equipment("E").timestamp(9, 8, 7, 6);
    Import unfinished;
    // The entry opened by 0x5F stops after three more bytes, so the buffer ends in the middle of
    // it, not between two fields as in the cut case.
    unfinished.section().customer("A").place("B").equipment("C").raw({0x5F, 0x81, 0x00, 0x00});
    const struct {
        const char* name;
        Bytes bytes;
        bool givesUp;
    } rows[] = {
        {"the last record number", equipmentInAPlace(8188, 0), false},
        {"one record number too many", equipmentInAPlace(8189, 0), true},
        {"sequence records over the limit", equipmentInAPlace(8184, 4), true},
        {"nested too deep", tooDeep.bytes, true},
        {"cut off and repaired", cut.bytes, false},
        {"ends inside an entry", unfinished.bytes, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome whole = encodeOnce(row.bytes, false);
        Outcome dry = encodeOnce(row.bytes, true);
        EXPECT_EQ(whole.end != "image", row.givesUp) << whole.end;
        EXPECT_EQ(dry.pages, 0u);
        EXPECT_EQ(whole.pages > 0, !row.givesUp);
        // The page count is the one intended difference, checked just above. It is evened out so
        // that the comparison covers the end, the repairs and the pending entry.
        dry.pages = whole.pages;
        EXPECT_EQ(dry, whole) << dry.end;
    }
}

TEST_F(EncoderTest, WarningsSentAsTheyAreMadeAreTheLinesKept)
{
    // 1500 stray 0x00 bytes where field tags belong: a thousand lines and
    // the count of the others; then the same with a few lines.
    Import many;
    many.section().customer("A").equipment("E");
    for (int i = 0; i < 1500; ++i)
        many.raw({0x00});
    many.endEquipment().endCustomer().technician("");
    Import few;
    few.section().customer("A").place("P").place("Q").endPlace().equipment("E").timestamp(9, 8, 7, 6);
    for (const Bytes& bytes : {many.bytes, few.bytes}) {
        std::vector<std::string> kept;
        const PageStore keptPages = encode(bytes, &kept);
        ASSERT_FALSE(kept.empty());

        tessavo::codec::resetMeasurementAccumulator();
        encode_v16 encoder(false, bytes.data(), static_cast<int>(bytes.size()), "");
        std::vector<std::string> sent;
        // Lines handed to the callback are not stored as well, which is why warnings() must be
        // empty afterwards. The callback writes to a local vector by reference, so it must not be
        // used beyond this loop pass.
        encoder.sendWarnings([&](const std::string& line) { sent.push_back(line); });
        PageStore pages;
        encoder.encodeData(pages);
        EXPECT_TRUE(encoder.warnings().empty());
        // Compares order and wording too, including the closing summary line for the long buffer.
        EXPECT_EQ(sent, kept);
        EXPECT_EQ(pageNumbers(pages), pageNumbers(keptPages));
        tessavo::codec::resetMeasurementAccumulator();
    }
    std::vector<std::string> kept;
    encode(many.bytes, &kept);
    // One warning per stray byte would be 1500. The first 1000 are kept and the remaining 500 are
    // folded into a single last line, which makes 1001.
    ASSERT_EQ(kept.size(), 1001u);
    EXPECT_EQ(kept.back(), "... and 500 more problems of the same buffer");
}

// Whatever the bytes, the image's links stay sound.
TEST_F(EncoderTest, MutatedBuffersNeverGiveCorruptLinks)
{
    const Bytes base = exampleBuffer();
    // The fixed seed makes the rounds repeatable, and the engine's raw output is used with a
    // modulus because the standard fixes its values, while library distributions may differ. A
    // failing round can thus be produced again from its number.
    std::mt19937 random(7);
    // Opening and closing bytes, field tags and entry codes. Random values would seldom hit one of
    // these, and it is misplaced structure that puts the links at risk.
    const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x18, 0x30, 0x20, 0x50,
                                   0x5B, 0x5D, 0x5F, 0x81, 0xB0, 0xB1, 0xF1, 0xF2, 0xF3, 0xF4, 0xF8};
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = base;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % bytes.size();
            const uint8_t value = interesting[random() % sizeof interesting];
            switch (random() % 3) {
            case 0: bytes[at] = value; break;
            case 1: bytes.insert(bytes.begin() + static_cast<long>(at), value); break;
            default:
                // Keeps at least one byte in the buffer, since the next edit takes a remainder by
                // its size and would divide by zero.
                if (bytes.size() > 1)
                    bytes.erase(bytes.begin() + static_cast<long>(at));
            }
        }
        tessavo::codec::resetMeasurementAccumulator();
        const PageStore pages = encode(bytes);
        // ASSERT stops at the first bad round, whose number is in the message. An exception from
        // encode would fail the test too; these short buffers are far from the limits on numbers
        // and depth.
        ASSERT_TRUE(linksAreSound(pages)) << "round " << round;
    }
}

// Encoders on different threads share the measurement accumulator; they take
// turns and each gets the image it would get alone.
TEST_F(EncoderTest, EncodesOnSeveralThreadsGiveTheSameImages)
{
    const Bytes bytes = exampleBuffer();
    // Made before the threads start and only read afterwards, so they can all compare against it
    // without a lock.
    const PageStore reference = encode(bytes);
    std::vector<std::thread> threads;
    // Each thread adds to its own element, and distinct ints in a vector may be written at the
    // same time. The totals are read only after every join.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread is running; the rest
        // is captured by reference and outlives the threads thanks to the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const PageStore pages = encode(bytes);
                bool same = pages.size() == reference.size();
                // The size check comes first, so both iterators reach their ends together and b is
                // never read past the last page. Pages are compared over their 32 bytes, numbers
                // included.
                for (auto a = pages.begin(), b = reference.begin(); same && a != pages.end(); ++a, ++b)
                    same = a->first == b->first && std::memcmp(a->second.data.get(), b->second.data.get(), 32) == 0;
                mismatches[static_cast<size_t>(t)] += same ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
