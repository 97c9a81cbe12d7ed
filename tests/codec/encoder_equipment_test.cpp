// Equipment blocks: the equipment and limit records, the sequences they use,
// and how the field values and measurement entries are counted.
#include "encoder_support.h"

using namespace enc;

namespace {

// One customer with one place around the given equipment blocks; the first
// equipment is record 3.
Bytes inPlace(const Import& equipment)
{
    Import i;
    i.section().customer("C").place("P");
    // The equipment bytes are spliced in exactly as given, without any check, so a test can pass
    // malformed or cut-off blocks and still have the place, the customer and the technician closed
    // properly behind them.
    i.bytes.insert(i.bytes.end(), equipment.bytes.begin(), equipment.bytes.end());
    return i.endPlace().endCustomer().technician("").bytes;
}

// Collects the records of type 8, the sequences, in the iteration order of the store. The chain
// test depends on that order, because it compares the result index by index with consecutive page
// numbers.
std::vector<Record> sequenceRecords(const PageStore& pages)
{
    std::vector<Record> out;
    for (const auto& entry : pages) {
        const Record r = record(pages, entry.first);
        if (r.type == 8)
            out.push_back(r);
    }
    return out;
}

}  // namespace

// An equipment without measurements gets neither a limit record nor a sequence, so the store ends
// with record 3. The 20-character name shows the cut: 17 characters fill bytes 14 to 30 and byte
// 31 is the closing zero.
TEST_F(EncoderTest, PlainEquipmentTakesOneNumber)
{
    const PageStore pages = encode(inPlace(Import().equipment(std::string(20, 'n')).endEquipment()));
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 3}));
    const Record e = record(pages, 3);
    EXPECT_EQ(e.type, 2);
    EXPECT_EQ(e.links.parent, 2);
    EXPECT_EQ(e.links.child, kNone);
    // All bits set means that the block held no timestamp. In the same way 0xFF in byte 12 means
    // that no sequence is assigned, which keeps 0 free as a real sequence number.
    EXPECT_EQ(e.u32At(8), 0xFFFFFFFFu);
    EXPECT_EQ(e.bytes[12], 0xFF);
    EXPECT_EQ(e.bytes[13], 0);
    EXPECT_EQ(e.textAt(14, 17), std::string(17, 'n'));
    EXPECT_EQ(e.bytes[31], 0);
}

// Every code's limit and measurement-set bit. Each equipment carries one entry
// with low limit 1.5 and high limit 2.5.
TEST_F(EncoderTest, LimitAndBitOfEveryCode)
{
    struct Row {
        uint8_t code;
        int limit;  // index of the float in the limit record; -1: no limit record
        bool low;   // the limit comes from the entry's low limit
        uint32_t bit;
    };
    // Codes 0x84 to 0x86 share one float and one bit, and they are the only rows that take the low
    // limit. Float 4 is also shared, by 0x87, 0x88 and 0x8A to 0x8C, but there each code keeps its
    // own bit. Limit and bit are independent: 0x89 sets a bit without a limit, while 0x91, 0x94
    // and 0xFF give neither.
    const Row rows[] = {
        {0x81, 0, false, 0x4},     {0x82, 1, false, 0x8},     {0x83, 2, false, 0x10},   {0x84, 3, true, 0x20},
        {0x85, 3, true, 0x20},     {0x86, 3, true, 0x20},     {0x87, 4, false, 0x80},   {0x88, 4, false, 0x100},
        {0x89, -1, false, 0x4000}, {0x8A, 4, false, 0x200},   {0x8B, 4, false, 0x400},  {0x8C, 4, false, 0x8000},
        {0x8D, 5, false, 0x40},    {0x8E, -1, false, 0x20000}, {0x8F, -1, false, 0x20000}, {0x90, -1, false, 0x20000},
        {0x91, -1, false, 0},      {0x93, -1, false, 0x10000}, {0x94, -1, false, 0},      {0xA9, -1, false, 0x1000},
        {0xAA, -1, false, 0x2000}, {0xFF, -1, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "code 0x" << std::hex << int(row.code));
        // The measurement accumulator outlives a call of encode, so it is emptied for each row.
        // Otherwise an entry left unfinished by one code could spill into the next row and blame
        // the wrong code.
        tessavo::codec::resetMeasurementAccumulator();
        const PageStore pages = encode(
            inPlace(Import().equipment("E").measurement(row.code, 7.0f, 0, "mA", 1.5f, 2.5f).status(0x80).endEquipment()));
        const Record e = record(pages, 3);
        if (row.limit < 0) {
            EXPECT_EQ(e.links.child, kNone);
        } else {
            ASSERT_EQ(e.links.child, 4);
            const Record limits = record(pages, 4);
            EXPECT_EQ(limits.type, 6);
            EXPECT_EQ(limits.links.parent, 3);
            // The six floats start at offset 8. For code 0x84 the limit index is 3, so the float
            // at 8 + 4 * 3 = 20 must be 1.5 and the other five must hold kMissing.
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(limits.floatAt(8 + 4 * i), i == row.limit ? (row.low ? 1.5f : 2.5f) : kMissing) << i;
        }
        const auto sequences = sequenceRecords(pages);
        // A set without bits creates no sequence, even though the status of 0x80 would allow one.
        // Byte 12 then stays at 0xFF.
        if (row.bit == 0) {
            EXPECT_EQ(e.bytes[12], 0xFF);
            EXPECT_TRUE(sequences.empty());
        } else {
            EXPECT_EQ(e.bytes[12], 0);
            ASSERT_EQ(sequences.size(), 1u);
            // The set is a 32-bit value at offset 9, directly behind the one-byte sequence number
            // at offset 8 and in front of the name at offset 13.
            EXPECT_EQ(sequences[0].u32At(9), row.bit);
        }
        EXPECT_TRUE(linksAreSound(pages));
    }
}

// Sequences are matched by their set of bits and not by the order of the entries. A lists 0x81
// then 0x82, B lists them the other way round, and both give 0x4 | 0x8 = 0xC, so B reuses number
// 0.
TEST_F(EncoderTest, EqualMeasurementSetsShareOneAutomaticSequence)
{
    const Import two = Import()
                           .equipment("A")
                           .measurement(0x81, 1, 0, "OHM", kMissing, kMissing)
                           .measurement(0x82, 1, 0, "OHM", kMissing, kMissing)
                           .status(0x80)
                           .endEquipment()
                           .equipment("B")
                           .measurement(0x82, 2, 0, "OHM", kMissing, kMissing)
                           .measurement(0x81, 2, 0, "OHM", kMissing, kMissing)
                           .status(0x80)
                           .endEquipment();
    const PageStore pages = encodeLogged(inPlace(two));
    EXPECT_EQ(record(pages, 3).bytes[12], 0);
    // B is record 4 because A has no limits: with both limits at kMissing no limit record is
    // written, and A uses up just one number.
    EXPECT_EQ(record(pages, 4).bytes[12], 0);
    const auto sequences = sequenceRecords(pages);
    ASSERT_EQ(sequences.size(), 1u);
    EXPECT_EQ(sequences[0].textAt(13, 18), " M.Sequence-000");
    // The log texts are compared literally, including their spelling and double spaces. The first
    // equipment registers the set and the second one finds it, so each line must appear exactly
    // once.
    EXPECT_EQ(countLines(" New inserted:  M.Sequence-000, ID: 0, Int32: 0x0000000C"), 1u);
    EXPECT_EQ(countLines(" Allready inserted sequence:  M.Sequence-000, ID: 0, Int32: 0x0000000C"), 1u);
}

// A name that starts with 0x18 marks a template. It registers its measurement set under its own
// name, and later equipment with the same set takes that sequence instead of an automatic one.
TEST_F(EncoderTest, ATemplateReadEarlierGivesItsSequenceToOrdinaryEquipment)
{
    // The escape \x18 ends before the T only because T is no hex digit. A template name starting
    // with a digit or with A to F would need a split literal, or its first characters would be
    // read as part of the escape.
    const Import equipment = Import()
                                 .equipment("\x18Tpl")
                                 .measurement(0x81, 0, 0, "OHM", kMissing, 9.0f)
                                 .measurement(0x82, 0, 0, "OHM", kMissing, kMissing)
                                 .endEquipment()
                                 .equipment("E")
                                 .measurement(0x82, 1, 0, "OHM", kMissing, kMissing)
                                 .measurement(0x81, 1, 0, "OHM", kMissing, 0.5f)
                                 .status(0x80)
                                 .endEquipment()
                                 .equipment("\x18Tpl again")  // the set is registered already
                                 .measurement(0x81, 0, 0, "OHM", kMissing, kMissing)
                                 .measurement(0x82, 0, 0, "OHM", kMissing, kMissing)
                                 .endEquipment();
    const PageStore pages = encodeLogged(inPlace(equipment));
    // The template took number 3 without a record; E is 4, its limits 5.
    EXPECT_EQ(pages.count(3), 0u);
    EXPECT_EQ(record(pages, 4).bytes[12], 0);
    EXPECT_EQ(record(pages, 4).links.child, 5);
    // The limit comes from E's own entry. The 9.0 in the template does not carry over, as only the
    // set and the name are shared.
    EXPECT_FLOAT_EQ(record(pages, 5).floatAt(8), 0.5f);
    const auto sequences = sequenceRecords(pages);
    ASSERT_EQ(sequences.size(), 1u);
    // The first template to register a set names it. The later one with the same set 0xC changes
    // nothing, and its name must not show up in the log either.
    EXPECT_EQ(sequences[0].textAt(13, 18), "Tpl");
    EXPECT_EQ(sequences[0].u32At(9), 0xCu);
    EXPECT_EQ(countLines("KavloProfi 1.x TEMPLATE - Tpl : C ID: 0"), 1u);
    EXPECT_EQ(countLines(" Allready inserted as TEMPLATE: Tpl, ID: 0, Int32: 0x0000000C"), 1u);
    const auto lines = logLines();
    for (const auto& line : lines)
        EXPECT_EQ(line.find("Tpl again"), std::string::npos) << line;
    EXPECT_EQ(countLines("Novy eqpt... "), 3u);
    EXPECT_TRUE(linksAreSound(pages));
}

// Sequence numbers follow the order of reading, but the chain does not: T24 is read first and gets
// number 0, yet T04 with number 1 stands before it. The automatic sequence comes last. The
// template customer and its place use up no record numbers, so C is still record 1.
TEST_F(EncoderTest, TemplateAndAutomaticSequencesAreChainedTemplatesFirst)
{
    const Bytes bytes = Import()
                            .section()
                            .customer("\x18Templates")
                            .place("\x18Kinds")
                            .equipment("\x18T24")
                            .measurement(0x84, 0, 0, "MOh", 1, kMissing)
                            .measurement(0x81, 0, 0, "OHM", kMissing, 1)
                            .endEquipment()
                            .equipment("\x18T04")
                            .measurement(0x81, 0, 0, "OHM", kMissing, 1)
                            .endEquipment()
                            .endPlace()
                            .endCustomer()
                            .customer("C")
                            .place("P")
                            .equipment("E")
                            .measurement(0x81, 0, 0, "OHM", kMissing, kMissing)
                            .measurement(0x82, 0, 0, "OHM", kMissing, kMissing)
                            .endEquipment()
                            .endPlace()
                            .endCustomer()
                            .technician("")
                            .bytes;
    const PageStore pages = encode(bytes);
    // C 1, P 2, E 3; counter 4 is a multiple of 4, so the chain starts at 8.
    const auto sequences = sequenceRecords(pages);
    ASSERT_EQ(sequences.size(), 3u);
    EXPECT_EQ(pages.count(8), 1u);
    // The sets are sums of the code bits: T04 has 0x81 alone, which is 0x04, T24 adds 0x20 from
    // 0x84, and E combines 0x04 and 0x08 to 0x0C. E matches neither template because the whole set
    // must be equal, not just a part of it.
    const uint32_t sets[] = {0x04, 0x24, 0x0C};
    const int numbers[] = {1, 0, 2};
    const char* names[] = {"T04", "T24", " M.Sequence-002"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sequences[i].u32At(9), sets[i]);
        EXPECT_EQ(sequences[i].bytes[8], numbers[i]);
        EXPECT_EQ(sequences[i].textAt(13, 18), names[i]);
        // The chain occupies pages 8, 9 and 10. The middle record, with i = 1, therefore points
        // back to 8 and forward to 10, and kNone closes both ends.
        EXPECT_EQ(sequences[i].links.prev, i == 0 ? kNone : 8 + static_cast<int>(i) - 1);
        EXPECT_EQ(sequences[i].links.next, i == 2 ? kNone : 8 + static_cast<int>(i) + 1);
    }
    // E has no status field at all and still keeps its sequence, so a missing status does not act
    // like one below 0x80. The stored value is the sequence number 2, not the page number 10.
    EXPECT_EQ(record(pages, 3).bytes[12], 2);
    EXPECT_TRUE(linksAreSound(pages));
}

TEST_F(EncoderTest, AStatusBelow0x80RemovesTheSequenceButKeepsTheLimits)
{
    struct Case {
        const char* what;
        Import equipment;
        int sequence;
    };
    // The first two cases test both sides of the boundary, 0x7F and 0x80. The third puts the
    // status in front of the entries, where it must still suppress the sequence that they would
    // create.
    const Case cases[] = {
        {"0x7F after the entries",
         Import().equipment("E").measurement(0x81, 1, 0, "OHM", kMissing, 4).check(0xB0, 0).status(0x7F), 0xFF},
        {"0x80 after the entries", Import().equipment("E").measurement(0x81, 1, 0, "OHM", kMissing, 4).status(0x80),
         0},
        {"0x00 before the entries",
         Import().equipment("E").status(0x00).measurement(0x81, 1, 0, "OHM", kMissing, 4).check(0xB1, 0), 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The builder is copied because the case is const and endEquipment appends to the bytes it
        // is called on.
        Import e = c.equipment;
        const PageStore pages = encode(inPlace(e.endEquipment()));
        EXPECT_EQ(record(pages, 3).bytes[12], c.sequence);
        // When the only equipment loses its sequence, no sequence record is written either. The
        // limit record is independent of this and keeps the 4.0.
        EXPECT_EQ(sequenceRecords(pages).size(), c.sequence == 0xFF ? 0u : 1u);
        ASSERT_EQ(record(pages, 3).links.child, 4);
        EXPECT_EQ(record(pages, 4).floatAt(8), 4.0f);
    }
}

TEST_F(EncoderTest, The257thAutomaticSequenceWrapsToNumberZero)
{
    // The nine codes must have nine different bits, so that each value of the loop counter gives a
    // set of its own. Adding 0x8F, for example, would break this, because it shares its bit with
    // 0x8E.
    Import all;
    // 257 different measurement sets from nine codes without limits.
    const uint8_t codes[] = {0x89, 0x8E, 0x93, 0xA9, 0xAA, 0x81, 0x82, 0x83, 0x88};
    // Each bit of the counter selects one code, so 257 = 256 + 1 picks codes[8] and codes[0].
    // Counting starts at 1 because 0 would be an equipment without entries and would create no
    // sequence.
    for (int set = 1; set <= 257; ++set) {
        all.equipment("e");
        for (int bit = 0; bit < 9; ++bit)
            if (set & (1 << bit))
                all.measurement(codes[bit], 0, 0, "A", kMissing, kMissing);
        all.status(0x80).endEquipment();
    }
    const PageStore pages = encode(inPlace(all));
    // Without limits each equipment takes one record, so the set with counter n belongs to record
    // n + 2. Set 256 is record 258 with number 255, and set 257 is record 259, where the one-byte
    // number starts again at 0.
    EXPECT_EQ(record(pages, 3).bytes[12], 0);
    EXPECT_EQ(record(pages, 3 + 255).bytes[12], 255);
    EXPECT_EQ(record(pages, 3 + 256).bytes[12], 0);
    const auto sequences = sequenceRecords(pages);
    // The wrap does not merge the two sequences. Both records exist with different sets, but they
    // share number 0 and the name built from it.
    ASSERT_EQ(sequences.size(), 257u);
    size_t named000 = 0;
    for (const auto& s : sequences)
        named000 += s.textAt(13, 18) == " M.Sequence-000" ? 1 : 0;
    EXPECT_EQ(named000, 2u);
}

// A measurement entry ends exactly where its high limit does, whatever its
// unit and whatever zero bytes its numbers hold: the timestamp after it is read
// as a field of its own.
TEST_F(EncoderTest, MeasurementEntriesEndWithTheirHighLimit)
{
    struct Case {
        const char* unit;
        float value;
        uint8_t format;
    };
    // The units differ in length, down to an empty one, and numbers such as 3.0f and 0.0f contain
    // zero bytes. An entry that ended at the first 0x00 or after a fixed number of bytes would
    // leave the timestamp misread.
    const Case cases[] = {{"OHM", 0.25f, 1}, {"V", 3.0f, 0}, {"MOhm", 12.0f, 2}, {"", 1.0f, 0}, {"mA", 0.0f, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        tessavo::codec::resetMeasurementAccumulator();
        const PageStore pages = encode(inPlace(Import()
                                                   .equipment("E")
                                                   .measurement(0x81, c.value, c.format, c.unit, kMissing, 6.5f)
                                                   .timestamp(0x11, 0x22, 0x33, 0x44)
                                                   .status(0x80)
                                                   .endEquipment()));
        const Record e = record(pages, 3);
        EXPECT_EQ(e.u32At(8), 0x44332211u);
        EXPECT_EQ(e.bytes[12], 0);
        EXPECT_FLOAT_EQ(record(pages, 4).floatAt(8), 6.5f);
        // Zero pending positions show that the entry was completed and not just abandoned when the
        // timestamp arrived.
        EXPECT_EQ(tessavo::codec::pendingMeasurementPositions(), 0);
    }
}

TEST_F(EncoderTest, ACheckEntryWithANonZeroStateTakesTheFollowingBytesUpToA0x00)
{
    // State 0 ends the entry at once; state 1 lands at position 11 and the
    // first timestamp, up to its 0x00, becomes part of the entry.
    const PageStore pages = encode(inPlace(Import()
                                               .equipment("E")
                                               .check(0xB0, 0)
                                               .check(0xB1, 1)
                                               .timestamp(1, 2, 3, 0)
                                               .timestamp(5, 6, 7, 8)
                                               .status(0x80)
                                               .endEquipment()));
    const Record e = record(pages, 3);
    EXPECT_EQ(e.u32At(8), 0x08070605u);
    ASSERT_EQ(sequenceRecords(pages).size(), 1u);
    // The two checks add the bits 0x1 and 0x2, so the entry that ran on into the timestamp still
    // counts as a check.
    EXPECT_EQ(sequenceRecords(pages)[0].u32At(9), 0x3u);

    // Without any 0x00 the entry is complete after 17 bytes.
    Import noZero;
    // The code stands at position 10, so the 17 bytes fill positions 11 to 27, the last one of an
    // entry. The timestamp behind them must then be read as a field again.
    noZero.equipment("F").raw({0x5F, 0xB1});
    for (int i = 0; i < 17; ++i)
        noZero.raw({0x41});
    const PageStore second = encode(inPlace(noZero.timestamp(9, 9, 9, 9).status(0x80).endEquipment()));
    EXPECT_EQ(record(second, 3).u32At(8), 0x09090909u);
    EXPECT_EQ(sequenceRecords(second)[0].u32At(9), 0x2u);
}

TEST_F(EncoderTest, AnEntryWithALowFirstByteIsOnlyLogged)
{
    Import e;
    e.equipment("E").raw({0x5F, 0x00});
    // These are 17 bytes, 0x11 to 0x21, which fill the entry up to position 27. In the logged dump
    // they follow ten zeros, the last of which is the entry's own first byte 0x00.
    for (int b = 0x11; b <= 0x21; ++b)
        e.raw({b});
    const PageStore pages = encodeLogged(inPlace(e.status(0x80).endEquipment()));
    EXPECT_EQ(record(pages, 3).links.child, kNone);
    EXPECT_EQ(record(pages, 3).bytes[12], 0xFF);
    EXPECT_EQ(countLines("m = makeMeasValText(...);"), 1u);
    EXPECT_EQ(countLines("tbyte:  00 00 00 00 00 00 00 00 00 00 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 00"),
              1u);
}

TEST_F(EncoderTest, AShortEntryTakesTheFollowingBytesAsItsOwn)
{
    // The entry's value is cut short: the 0xF4 and the next equipment's
    // opening join the entry until its 27 positions are filled.
    const Import e = Import()
                         .equipment("E1")
                         .raw({0x5F, 0x81, 1, 2, 3, 0xF4})
                         .equipment("X")
                         .raw({1, 2, 3, 4})
                         .f32(8.0f)
                         .endEquipment();
    const PageStore pages = encode(inPlace(e));
    // X gets no record because its opening was used up as entry data. Record 4 is the limit record
    // of E1, and the next free number 5 is rounded up to 8 for the sequence.
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 3, 4, 8}));
    EXPECT_EQ(record(pages, 3).textAt(14, 17), "E1");
    // The bytes 1, 2, 3 and 0xF4 complete the value, and the raw 1 to 4 stand where the low limit
    // belongs. The following 8.0 fills the last four positions, 24 to 27, and so becomes the high
    // limit.
    EXPECT_FLOAT_EQ(record(pages, 4).floatAt(8), 8.0f);
}

TEST_F(EncoderTest, ASecondTimestampReplacesTheFirst)
{
    const PageStore pages =
        encode(inPlace(Import().equipment("E").timestamp(1, 1, 1, 1).timestamp(2, 3, 4, 5).endEquipment()));
    EXPECT_EQ(record(pages, 3).u32At(8), 0x05040302u);
}

TEST_F(EncoderTest, AnEntryUnfinishedAtTheEndOfABufferContinuesInTheNextEncode)
{
    std::vector<std::string> warnings;
    // The first buffer ends after the code and five bytes of an entry.
    encode(Import().section().customer("C").place("P").equipment("E").raw({0x5F, 0x81, 0, 0, 0, 0, 0}).bytes,
           &warnings);
    // The code is at position 10 and five more bytes follow, which gives 15. The value and the
    // format are complete at this point, and the unit comes next.
    EXPECT_EQ(tessavo::codec::pendingMeasurementPositions(), 15);
    EXPECT_FALSE(warnings.empty());

    // In the next buffer the first 0x5F byte continues it: the unit and the
    // limits come from there, the code from the first buffer.
    const PageStore pages = encode(
        inPlace(Import().equipment("F").raw({0x5F, 'V', 0x00}).f32(kMissing).f32(3.5f).status(0x80).endEquipment()),
        &warnings);
    EXPECT_EQ(tessavo::codec::pendingMeasurementPositions(), 0);
    EXPECT_FLOAT_EQ(record(pages, 4).floatAt(8), 3.5f);
    // The bit 0x4 belongs to code 0x81, which appeared only in the first buffer. The entry now
    // counts for F, the equipment that is open when it completes.
    EXPECT_EQ(sequenceRecords(pages)[0].u32At(9), 0x4u);
    EXPECT_EQ(warnings.size(), 1u);
}

// An unfinished entry is continued only by another 0x5F field. Here a timestamp comes first, so
// the rest of the entry is dropped and the timestamp keeps all four of its bytes.
TEST_F(EncoderTest, AnUnfinishedEntryDoesNotSwallowATimestamp)
{
    encode(Import().section().customer("C").place("P").equipment("E").raw({0x5F, 0x81, 1, 2}).bytes);
    ASSERT_EQ(tessavo::codec::pendingMeasurementPositions(), 12);
    std::vector<std::string> warnings;
    const PageStore pages =
        encode(inPlace(Import().equipment("F").timestamp(1, 2, 3, 4).status(0x80).endEquipment()), &warnings);
    EXPECT_EQ(record(pages, 3).u32At(8), 0x04030201u);
    EXPECT_EQ(record(pages, 3).textAt(14, 17), "F");
    EXPECT_EQ(tessavo::codec::pendingMeasurementPositions(), 0);
    EXPECT_EQ(warnings.size(), 2u);  // carried over, then dropped
}

TEST_F(EncoderTest, FieldsWithoutADefinedLengthAreSkippedAsText)
{
    std::vector<std::string> warnings;
    const PageStore pages = encode(inPlace(Import()
                                               .equipment("E")
                                               .raw({0x41, 'j', 'u', 'n', 'k', 0x00})
                                               .raw({0x00})
                                               .raw({0x70, 0xF4, 0x00})  // 0xF4 inside the value
                                               .timestamp(1, 2, 3, 4)
                                               .endEquipment()
                                               .equipment("G")
                                               .endEquipment()),
                                   &warnings);
    EXPECT_EQ(record(pages, 3).u32At(8), 0x04030201u);
    EXPECT_EQ(record(pages, 4).textAt(14, 17), "G");
    // One warning belongs to each skipped field. The lone 0x00 counts by itself and ends at once;
    // if it ran on to the next 0x00, it would swallow the 0x70 field and only two warnings would
    // remain.
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(linksAreSound(pages));
}

TEST_F(EncoderTest, TheIgnoredFieldsHaveTheirLengths)
{
    // 0x5A and 0x5C take one byte (0xF4 included), the text tags run to 0x00.
    const PageStore pages = encode(inPlace(Import()
                                               .equipment("E")
                                               .raw({0x5A, 0xF4, 0x5C, 0x00, 0x51, 'a', 0xF4, 0x00, 0x6F, 'z', 0x00})
                                               .raw({0x5E, 0x00})
                                               .timestamp(1, 2, 3, 4)
                                               .endEquipment()));
    EXPECT_EQ(pageNumbers(pages), (std::vector<int>{0, 1, 2, 3}));
    // The timestamp stands behind all the ignored fields, so it comes out right only if none of
    // them was read too long or too short.
    EXPECT_EQ(record(pages, 3).u32At(8), 0x04030201u);
}
