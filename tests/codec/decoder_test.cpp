// The decoder from page store to export buffer: outer layout, technician,
// sequences, the customer chain and its two phases, names and conversion.
#include "codec/decoder.h"

#include "tests/codec/decoder_test.h"
#include "tests/codec/image_builder.h"

#include <gtest/gtest.h>

namespace {

using namespace tessavo::testing;
namespace img = tessavo::image;
// Passed as the owner of a chain, this links the listed pages to each other without giving them a
// parent, which puts customers and sequences at the top of the tree.
constexpr int kNone = img::kNoLink;

TEST(DecoderCharset, ChangesExactlyTheFifteenLetters)
{
    // Some results are themselves keys: 0xA5 becomes 0xBC, and 0xBC becomes 0x9F. A name must
    // therefore be converted once; a second pass would turn 0xA5 into 0x9F.
    const std::map<int, int> changed = {
        {0xA5, 0xBC}, {0xA6, 0x8C}, {0xA9, 0x8A}, {0xAB, 0x8D}, {0xAC, 0x8F}, {0xAE, 0x8E}, {0xB5, 0xBE}, {0xB6, 0x9C},
        {0xB7, 0xA1}, {0xB9, 0x9A}, {0xBB, 0x9D}, {0xBC, 0x9F}, {0xBE, 0x9E}, {0xE5, 0xE6}, {0xF5, 0xF6},
    };
    for (int c = 0; c < 256; ++c) {
        const auto entry = changed.find(c);
        // A byte missing from the map has to come back as itself, so a change to an unlisted byte
        // fails here just as a wrong result for a listed one does.
        const int expected = entry == changed.end() ? c : entry->second;
        EXPECT_EQ(decode_v16::kavlo2czech(static_cast<unsigned char>(c)), expected) << "byte " << c;
    }
}

TEST(DecoderLayout, ImageWithoutCustomersOrTechnician)
{
    // The builder is given no records. The customer section still opens with 0x01 and the tail
    // closes it, so a failed search leaves an export with its closing blocks in place.
    const Decoded out = decode(ImageBuilder().store());
    EXPECT_FALSE(out.ok);  // no first customer
    EXPECT_EQ(out.bytes, Expect()({0x01}).tail().bytes());
}

TEST(DecoderLayout, EmptyInstrumentNameOrSerialWritesNothing)
{
    // The image holds a technician and a customer, so the blank device field is the one reason for
    // the failure. Not even 0x01 is written, unlike after a failed customer search.
    const PageStore store = ImageBuilder().technician(0, 1, "T").place(1, "C").store();
    for (const auto& [name, serial] : std::vector<std::pair<std::string, std::string>>{{"", "S1"}, {"KAVLO", ""}}) {
        const Decoded out = decode(store, name, serial);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.bytes.empty());
    }
}

// The shape the encoder writes: technician on page 0, the first customer on
// page 1, and an equipment whose chain holds only its limit record.
TEST(DecoderLayout, EncoderShapedImageExactly)
{
    ImageBuilder image;
    image.technician(0, 3, "Novak").place(1, "ACME").place(2, "Hall").equipment(3, "Drill").limits(4, 1, 1, 1, 1, 1);
    // Each call hangs the listed pages under its first argument, so the limit record on page 4
    // becomes the child of the equipment on page 3. That is enough to bring out the two check
    // entries, though there is no measured value.
    image.chain(kNone, {1}).chain(1, {2}).chain(2, {3}).chain(3, {4});
    const Decoded out = decode(image.store());
    EXPECT_TRUE(out.ok);
    // A block ends with its opening number plus 0xF0: the place opened by 0x03 ends with 0xF3.
    // Inside the equipment come the time stamp after 0x5B, the technician field 0x5C, the entries
    // after 0x5F and the status after 0x5D. Children close before their parents, hence 0xF4, 0xF3,
    // 0xF2.
    const Bytes expected = Expect()({0x01, 0x02, 0x30})
                               .text("ACME")({0x03, 0x20})
                               .text("Hall")({0x04, 0x50})
                               .text("Drill")({0x5B})
                               .u32(stamp(2024, 3, 15, 10, 30, 5))({0x5C, 0x00})
                               ({0x5F, 0xB0, 0x00, 0x5F, 0xB1, 0x00})
                               ({0x5D, 0x00, 0xF4, 0xF3, 0xF2})
                               .tail("Novak");
    EXPECT_EQ(out.bytes, expected);
}

TEST(DecoderLayout, CustomerWithoutChildAndEquipmentWithoutChain)
{
    ImageBuilder image;
    // Sequence 255 stands for none, so the status gets no 0x80; the check flags 0x08 alone give it
    // 0x01.
    image.place(1, "Lone").place(2, "Owner").equipment(3, "Saw", stamp(2024, 1, 2, 3, 4, 5), 255, 0x08);
    // Pages 1 and 2 are siblings, so the first customer closes with 0xF2 right after its name and
    // before the second one opens.
    image.chain(kNone, {1, 2}).chain(2, {3});
    const Decoded out = decode(image.store());
    EXPECT_TRUE(out.ok);
    // No technician: no 0x5C field; no chain: no check entries, yet the
    // status shows the check state.
    const Bytes expected = Expect()({0x01, 0x02, 0x30})
                               .text("Lone")({0xF2, 0x02, 0x30})
                               .text("Owner")({0x04, 0x50})
                               .text("Saw")({0x5B})
                               .u32(stamp(2024, 1, 2, 3, 4, 5))({0x5D, 0x01, 0xF4, 0xF2})
                               .tail();
    EXPECT_EQ(out.bytes, expected);
}

TEST(DecoderTechnician, LowestStandaloneRecordWinsAndItsNameIsWrittenAsItStands)
{
    struct Case {
        const char* what;
        ImageBuilder image;
        const char* expected;  // null: no technician block
    };
    ImageBuilder two;
    // Page 5 is filled first, yet page 2 has to win: the page number decides, not the order of the
    // builder calls.
    two.technician(5, 1, "Second").technician(2, 2, "First");
    ImageBuilder linked;
    // A next link is enough to disqualify page 1, so the higher page 4 supplies the name. The link
    // may point to a page that does not exist.
    linked.technician(1, 1, "Linked").next(1, 9).technician(4, 2, "Alone");
    ImageBuilder empty;
    // The expected name is an empty text and not null: the block is still written, without the
    // EMPTY_ID that an unnamed customer, place or equipment gets.
    empty.technician(0, 9, "");
    ImageBuilder converted;
    converted.technician(0, 1, "\xA9\xBE\xE5");
    ImageBuilder longName;
    // From offset 9, 23 characters fill the 32-byte page to its end (9 + 23 = 32) and leave no
    // terminator. Only 22 may come out, so the count has to stop the reader.
    longName.technician(0, 1, "").text(0, 9, std::string(23, 'x'), false);
    ImageBuilder onlyLinked;
    // A parent link disqualifies a record just as a next link does, and with no other candidate
    // the whole block is left out.
    onlyLinked.technician(0, 1, "Parented").parent(0, 3);
    const std::vector<Case> cases = {
        {"two standalone", two, "First"},
        {"one with next set", linked, "Alone"},
        {"empty name", empty, ""},
        {"converted", converted, "\x8A\x9E\xE6"},
        {"22 characters at most", longName, "xxxxxxxxxxxxxxxxxxxxxx"},
        {"none standalone", onlyLinked, nullptr},
    };
    for (const Case& c : cases) {
        // None of these images has a customer, so the export is 0x01 and the tail, and the
        // technician block is the one part that differs between cases.
        const Decoded out = decode(c.image.store());
        EXPECT_EQ(out.bytes, Expect()({0x01}).tail(c.expected).bytes()) << c.what;
    }
}

TEST(DecoderTechnician, EquipmentCarriesAnEmptyTechnicianFieldOnlyWhenThereIsOne)
{
    for (bool withTechnician : {false, true}) {
        ImageBuilder image;
        if (withTechnician)
            image.technician(0, 1, "T");
        // The time stamp is all ones, which must be exported as it stands and not dropped or
        // replaced.
        image.place(1, "C").equipment(2, "E", 0xFFFFFFFF);
        image.chain(kNone, {1}).chain(1, {2});
        Expect expected;
        expected({0x01, 0x02, 0x30}).text("C")({0x04, 0x50}).text("E")({0x5B, 0xFF, 0xFF, 0xFF, 0xFF});
        // Inside the equipment the field holds just an empty text; the technician's name appears
        // once, in the block after the customers.
        if (withTechnician)
            expected({0x5C, 0x00});
        expected({0x5D, 0x00, 0xF4, 0xF2}).tail(withTechnician ? "T" : nullptr);
        EXPECT_EQ(decode(image.store()).bytes, expected.bytes());
    }
}

// Name spans: customer and place 20 characters from offset 8, equipment 17
// from offset 14; conversion applies, an empty name becomes EMPTY_ID.
TEST(DecoderNames, SpansConversionAndEmptyNames)
{
    struct Case {
        std::string stored;
        bool terminated;
        std::string exported;
    };
    const std::vector<Case> placeCases = {
        {"ABCDEFGHIJKLMNOPQRST", false, "ABCDEFGHIJKLMNOPQRST"},     // 20, nothing after
        {"ABCDEFGHIJKLMNOPQRSTUVW", true, "ABCDEFGHIJKLMNOPQRST"},   // 23 as the encoder writes
        {"", true, "EMPTY_ID"},
        {"\xA9kola \xBE\xE1k", true, "\x8Akola \x9E\xE1k"},
    };
    for (const Case& c : placeCases) {
        ImageBuilder image;
        // Customer and place get the same stored name because one span rule covers both; a change
        // to either reader alone shows up here.
        image.place(1, c.stored, c.terminated).place(2, c.stored, c.terminated);
        // Offset 28 is 8 + 20, the first byte after the span, so a reader that takes one character
        // too many would export a Z.
        if (!c.terminated)
            image.byte(1, 28, 'Z').byte(2, 28, 'Z');  // past the span: never read
        image.chain(kNone, {1}).chain(1, {2});
        const Bytes expected =
            Expect()({0x01, 0x02, 0x30}).text(c.exported)({0x03, 0x20}).text(c.exported)({0xF3, 0xF2}).tail();
        EXPECT_EQ(decode(image.store()).bytes, expected) << c.stored;
    }
    // The span ends at 14 + 17 = 31, one byte short of the page's end, so an eighteenth character
    // fits in the page but must not be exported.
    const std::vector<Case> equipmentCases = {
        {"ABCDEFGHIJKLMNOPQ", false, "ABCDEFGHIJKLMNOPQ"},  // 17 up to offset 30
        {"ABCDEFGHIJKLMNOPQR", false, "ABCDEFGHIJKLMNOPQ"}, // offset 31 is not read
        {"", true, "EMPTY_ID"},
    };
    for (const Case& c : equipmentCases) {
        ImageBuilder image;
        image.place(1, "C").equipment(2, c.stored, 0);
        image.chain(kNone, {1}).chain(1, {2});
        const Bytes expected = Expect()({0x01, 0x02, 0x30})
                                   .text("C")({0x04, 0x50})
                                   .text(c.exported)({0x5B, 0, 0, 0, 0, 0x5D, 0x00, 0xF4, 0xF2})
                                   .tail();
        EXPECT_EQ(decode(image.store()).bytes, expected) << c.stored;
    }
}

TEST(DecoderNames, CustomersAreLoggedAsConverted)
{
    LogDir log;
    ImageBuilder image;
    image.place(1, "\xA9kola").place(2, "");
    image.chain(kNone, {1, 2});
    decode(image.store(), "KAVLO", "S1", log.path());
    // The second customer's name is empty in the log, since EMPTY_ID is put in for the export and
    // not for the log. The logged text ends with a space of its own, and lines() removes just one,
    // so the space after the colon stays.
    const std::vector<std::string> expected = {" Customer: \x8Akola", " Customer: "};
    EXPECT_EQ(log.lines(), expected);
}

// ---- sequences ------------------------------------------------------------

TEST(DecoderSequences, ReadsNumberSetAndName)
{
    ImageBuilder image;
    // The name has 19 characters, and the X at its end is the one that must be cut off.
    image.sequence(3, 42, 0x00020005, "Rev\xB9ion 18 chars!!X");
    const PageStore store = image.store();
    // RozkodujPostup is called directly, with no device set and no decode run, because it works on
    // the page it is handed.
    decode_v16 decoder(false, &store, "");
    Postup sequence;
    ASSERT_TRUE(decoder.RozkodujPostup(&store.at(3), sequence));
    EXPECT_EQ(sequence.number, 42);
    EXPECT_EQ(sequence.measurementSet, 0x00020005u);
    EXPECT_EQ(sequence.second, 255);
    EXPECT_EQ(sequence.name, "Rev\x9Aion 18 chars!!");  // 18 characters, converted

    // A sequence record cut to 13 bytes is refused. Customers, places and equipment of that length
    // are read as if padded, so the two rules must be kept apart.
    image.truncate(3, 13);
    const PageStore shortStore = image.store();
    Postup untouched;
    EXPECT_FALSE(decoder.RozkodujPostup(&shortStore.at(3), untouched));
}

TEST(DecoderSequences, ChainFaultsAreLoggedAndLeaveTheExportAlone)
{
    auto base = [] {
        ImageBuilder image;
        // The customer sits on page 20 to leave the low pages to the sequences, so the customer
        // search has to pass over them first.
        image.place(20, "C");
        image.chain(kNone, {20});
        return image;
    };
    const Bytes plain = decode(base().store()).bytes;

    struct Case {
        const char* what;
        ImageBuilder image;
        const char* line;  // null: nothing about sequences
    };
    ImageBuilder none = base();
    ImageBuilder missing = base();
    // next() comes after chain() because it replaces a link that chain() has set; page 7 does not
    // exist.
    missing.sequence(1, 1, 1, "A").sequence(2, 2, 2, "B").chain(kNone, {1, 2}).next(2, 7);
    ImageBuilder wrongType = base();
    // Page 20 exists but holds the customer, which leads to a different log line than a missing
    // page.
    wrongType.sequence(1, 1, 1, "A").chain(kNone, {1}).next(1, 20);
    ImageBuilder clean = base();
    clean.sequence(1, 1, 1, "A").sequence(2, 2, 2, "B").chain(kNone, {1, 2});
    ImageBuilder notHead = base();  // page 1 names a prev: the head is page 5
    // Page 1 links to the missing page 7, but nothing is logged because the walk starts at page 5,
    // which has no next.
    notHead.sequence(5, 1, 1, "Head").sequence(1, 2, 2, "Orphan").prev(1, 5).next(1, 7);
    ImageBuilder cycle = base();
    cycle.sequence(1, 1, 1, "A").sequence(2, 2, 2, "B").chain(kNone, {1, 2}).next(2, 1);
    const std::vector<Case> cases = {
        {"no sequences", none, nullptr},
        {"clean chain", clean, nullptr},
        {"next names a missing page", missing, "ERROR while decode Meas.Sequences. Index out of range."},
        {"next names another record", wrongType, "ERROR while decode Meas.Sequences. No data in field."},
        {"only a record without prev heads the chain", notHead, nullptr},
        {"cycle ends by the visit counter", cycle, nullptr},
    };
    for (const Case& c : cases) {
        LogDir log;
        const Decoded out = decode(c.image.store(), "KAVLO", "S1", log.path());
        // Counting the common part of the texts shows that a faulty chain is logged once and the
        // other cases not at all, whatever the wording.
        EXPECT_EQ(log.count("Meas.Sequences"), c.line != nullptr ? 1 : 0) << c.what;
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1) << c.what;
        }
        // The loop is left out of the comparison because it uses up visits that the customer
        // search needs. The case is picked by its text, so both strings must be changed together.
        if (std::string(c.what) != "cycle ends by the visit counter") {
            EXPECT_TRUE(out.ok) << c.what;
            EXPECT_EQ(out.bytes, plain) << c.what;
        }
    }
}

// A sequence loop spends the visit counter that the customer search shares:
// the customer chain then starts from the lowest page, here a place that is
// not a customer, and the real customer is never reached.
TEST(DecoderSequences, ALoopSpendsTheSharedVisitCounter)
{
    ImageBuilder image;
    image.place(0, "Hall").sequence(1, 1, 1, "A").sequence(2, 2, 2, "B").place(3, "C");
    // Without the loop between pages 1 and 2, the search would climb from page 0 to its parent,
    // page 3, and export C with Hall inside it. With the counter spent it takes page 0 as it is,
    // and Hall comes out in a customer block.
    image.chain(kNone, {1, 2}).next(2, 1).chain(kNone, {3}).chain(3, {0});
    const Decoded out = decode(image.store());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.bytes, Expect()({0x01, 0x02, 0x30}).text("Hall")({0xF2}).tail().bytes());
}

// ---- the customer chain ---------------------------------------------------

TEST(DecoderCustomers, FirstCustomerIsFoundByClimbing)
{
    // Lowest page is an equipment deep in the tree: climb parent, parent.
    ImageBuilder image;
    image.equipment(0, "E", 0).place(1, "Hall").place(2, "Cust");
    // The links run against the page numbers: page 2 owns page 1, which owns page 0. The export
    // follows the links and so begins with the highest page.
    image.chain(kNone, {2}).chain(2, {1}).chain(1, {0});
    const Decoded out = decode(image.store());
    EXPECT_TRUE(out.ok);
    const Bytes expected = Expect()({0x01, 0x02, 0x30})
                               .text("Cust")({0x03, 0x20})
                               .text("Hall")({0x04, 0x50})
                               .text("E")({0x5B, 0, 0, 0, 0, 0x5D, 0, 0xF4, 0xF3, 0xF2})
                               .tail();
    EXPECT_EQ(out.bytes, expected);
}

TEST(DecoderCustomers, AClimbingLoopIsGivenUpAfterNineClimbs)
{
    // Pages 0 and 1 name each other as prev; after nine climbs the search
    // resumes after page 1 and finds the customer on page 2.
    ImageBuilder image;
    // The climbs alternate between the two pages. Starting on page 0, an odd number of them ends
    // on page 1, so the ninth leaves the search there and page 2 is next.
    image.equipment(0, "A", 0).prev(0, 1).equipment(1, "B", 0).prev(1, 0).place(2, "Cust");
    image.chain(kNone, {2});
    const Decoded out = decode(image.store());
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.bytes, Expect()({0x01, 0x02, 0x30}).text("Cust")({0xF2}).tail().bytes());
}

TEST(DecoderCustomers, PrevIsClimbedBeforeParent)
{
    // The lowest page is the second customer: its prev leads to the first.
    ImageBuilder image;
    // The chain order is 5, then 0, so page 0 gets page 5 as its prev. A search that took the
    // lowest place at once would lose the first customer.
    image.place(0, "Second").place(5, "First").chain(kNone, {5, 0});
    EXPECT_EQ(decode(image.store()).bytes,
              Expect()({0x01, 0x02, 0x30}).text("First")({0xF2, 0x02, 0x30}).text("Second")({0xF2}).tail().bytes());
}

// Climbing stops after nine steps, before the page the ninth step reached is
// looked at; the search resumes with the page after that one.
TEST(DecoderCustomers, NineClimbsAreTheLimit)
{
    for (int steps : {8, 9}) {
        ImageBuilder image;
        // Each equipment names the page after it as prev, so the first place is reached in exactly
        // `steps` climbs from page 0.
        for (int n = 0; n < steps; ++n)
            image.equipment(n, "E", 0).prev(n, n + 1);
        image.place(steps, "Reached").place(steps + 1, "After");
        const Decoded out = decode(image.store());
        // With 8 steps, page 8 is reached and still examined. With 9, the ninth climb reaches page
        // 9 unexamined, and the search goes on with page 10.
        const char* first = steps == 8 ? "Reached" : "After";
        EXPECT_EQ(out.bytes, Expect()({0x01, 0x02, 0x30}).text(first)({0xF2}).tail().bytes()) << steps;
    }
}

TEST(DecoderCustomers, SearchFailures)
{
    struct Case {
        const char* what;
        ImageBuilder image;
    };
    ImageBuilder zeroLength;
    // Page 2 holds a good customer, as in the next case, yet the search must end at the empty page
    // 1 and not go on to it. The sequence on page 0 is merely passed over.
    zeroLength.sequence(0, 1, 1, "S").place(1, "X").truncate(1, 0).place(2, "Cust").chain(kNone, {2});
    ImageBuilder danglingClimb;
    danglingClimb.equipment(0, "E", 0).parent(0, 50).place(2, "Cust").chain(kNone, {2});
    ImageBuilder onlyEquipment;
    // Both records are without prev and parent, but a chain of customers has to start with a
    // place.
    onlyEquipment.equipment(0, "E", 0).equipment(1, "F", 0);
    const std::vector<Case> cases = {
        {"a page of length 0", zeroLength},
        {"a climb to a missing page", danglingClimb},
        {"no place heads a chain", onlyEquipment},
    };
    for (const Case& c : cases) {
        const Decoded out = decode(c.image.store());
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.bytes, Expect()({0x01}).tail().bytes()) << c.what;
    }
}

TEST(DecoderCustomers, EachCustomersWalkReplacesTheResult)
{
    // Two customers, one walk into a missing page: only the last walk counts.
    for (bool lastFails : {false, true}) {
        ImageBuilder image;
        image.place(1, "A").place(2, "B").place(3, "Ok");
        // One customer gets the good place on page 3 and the other a child link to the missing
        // page 40. When the first one fails and the second succeeds, the result is true although
        // the first customer's child was not exported.
        image.chain(kNone, {1, 2}).chain(lastFails ? 1 : 2, {3});
        image.child(lastFails ? 2 : 1, 40);
        const Decoded out = decode(image.store());
        EXPECT_EQ(out.ok, !lastFails);
    }
}

TEST(DecoderCustomers, ChainIntoAMissingPageFailsButKeepsWhatWasWritten)
{
    ImageBuilder image;
    // The missing page is the next customer, not a child, so the first customer has already been
    // written and closed when the failure occurs.
    image.place(1, "A").chain(kNone, {1}).next(1, 30);
    const Decoded out = decode(image.store());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.bytes, Expect()({0x01, 0x02, 0x30}).text("A")({0xF2}).tail().bytes());
}

}  // namespace
