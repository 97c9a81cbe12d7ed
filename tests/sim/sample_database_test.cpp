// The built-in sample database decodes, with the library's own decoder, into
// the tree it claims to be.
#include "sim_support.h"

#include "codec/decoder.h"
#include "sim/sample_database.h"

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace tessavo::simtest {
namespace {

// Windows-1250 to UTF-8 for the letters the sample uses.
std::string utf8(const std::string& cp1250)
{
    static const std::map<unsigned char, const char*> letters = {
        {0x8A, "Š"}, {0x8D, "Ť"}, {0x8E, "Ž"}, {0x9A, "š"}, {0x9D, "ť"}, {0x9E, "ž"}, {0xC1, "Á"},
        {0xC8, "Č"}, {0xC9, "É"}, {0xCC, "Ě"}, {0xCD, "Í"}, {0xD8, "Ř"}, {0xDA, "Ú"}, {0xD9, "Ů"},
        {0xDD, "Ý"}, {0xE1, "á"}, {0xE8, "č"}, {0xE9, "é"}, {0xEC, "ě"}, {0xED, "í"}, {0xEF, "ď"},
        {0xF2, "ň"}, {0xF3, "ó"}, {0xF8, "ř"}, {0xFA, "ú"}, {0xF9, "ů"}, {0xFD, "ý"}};
    std::string out;
    // The loop variable is unsigned because plain char may be signed; a letter such as 0xE1 would
    // then be negative and pass for ASCII below.
    for (unsigned char c : cp1250) {
        // ASCII is copied, listed letters are translated, and another byte appears as its decimal
        // number, such as <255>, so it stands out in a failed comparison.
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else if (auto it = letters.find(c); it != letters.end())
            out += it->second;
        else
            out += "<" + std::to_string(c) + ">";
    }
    return out;
}

struct Entry {
    int code = 0;
    float value = 0;
    int format = 0;
    std::string unit;
    // Limits that were not recorded hold -100000, not 0.
    float low = 0, high = 0;
};

struct Equipment {
    std::string name;
    bool timestamp = false;
    uint32_t stamp = 0;
    std::vector<Entry> entries;
    // Stays -1 when the buffer has no such check entry, which keeps that apart from a recorded 0.
    int pr = -1, zk = -1;
    int status = -1;
};

// A reader of the export buffer that keeps an indented outline of the names
// and the equipment it met.
class ExportReader {
public:
    explicit ExportReader(const Bytes& b) : b_(b) {}

    // Walks the buffer once from front to back and gives up at the first byte that does not fit.
    // Nested blocks are closed by their opening byte plus 0xF0: 0x02 ends with 0xF2, 0x07 with
    // 0xF7.
    bool read()
    {
        if (!expect(0x01))
            return false;
        while (peek() == 0x02) {
            ++at_;
            if (!expect(0x30))
                return false;
            line(0, text());
            if (!children(1) || !expect(0xF2))
                return false;
        }
        if (!expect(0xF1) || !expect(0x07))
            return false;
        // The technician block is optional; without it the string stays empty.
        if (peek() == 0x08) {
            ++at_;
            if (!expect(0x72))
                return false;
            technician = utf8(text());
            if (!expect(0xF8))
                return false;
        }
        if (!expect(0xF7) || !expect(0x09) || !expect(0x74))
            return false;
        instrument = text();
        if (!expect(0x75))
            return false;
        instrument += " " + text();
        // Bytes left over after the last closing byte count as an error too.
        return expect(0xF9) && at_ == b_.size();
    }

    std::string outline;
    std::vector<Equipment> equipment;
    std::string technician, instrument;
    int deepestPlace = 0;

private:
    // Reads places and equipment in any mixture, calling itself for the contents of a place. It
    // stops, without consuming it, at the first byte that opens neither, and leaves the caller to
    // check that this is the right closing byte.
    bool children(int level)
    {
        for (;;) {
            if (peek() == 0x03) {
                ++at_;
                if (!expect(0x20))
                    return false;
                line(level, text());
                // Only places count, not the equipment in them: Pokoj 214 is at level 3 and its
                // kettle, at level 4, does not raise the maximum.
                deepestPlace = std::max(deepestPlace, level);
                if (!children(level + 1) || !expect(0xF3))
                    return false;
            } else if (peek() == 0x04) {
                ++at_;
                if (!equipmentBlock(level))
                    return false;
            } else {
                return true;
            }
        }
    }

    bool equipmentBlock(int level)
    {
        Equipment e;
        if (!expect(0x50))
            return false;
        const std::string raw = text();
        e.name = utf8(raw);
        // The raw name is passed because line() converts it; e.name is already UTF-8 and would be
        // converted twice.
        line(level, "* " + raw);
        if (peek() == 0x5B) {
            ++at_;
            e.timestamp = true;
            e.stamp = static_cast<uint32_t>(u8() | u8() << 8 | u8() << 16 | u8() << 24);
        }
        if (peek() == 0x5C) {
            // Skips the tag and the one byte that follows it; neither is kept.
            at_ += 2;
        }
        while (peek() == 0x5F) {
            ++at_;
            const int code = u8();
            // These two codes carry a single byte. Read as measurements they would swallow the
            // bytes of the entries after them.
            if (code == 0xB0 || code == 0xB1) {
                (code == 0xB0 ? e.pr : e.zk) = u8();
                continue;
            }
            Entry n;
            n.code = code;
            n.value = f32();
            n.format = u8();
            // A unit ends at a zero or after four characters, whichever comes first. OHM takes
            // four bytes with its zero; a unit of four letters has no zero, and reading on for one
            // would eat into the limits.
            for (int i = 0; i < 4; ++i) {
                const int c = u8();
                if (c == 0)
                    break;
                n.unit.push_back(static_cast<char>(c));
            }
            n.low = f32();
            n.high = f32();
            e.entries.push_back(n);
        }
        if (!expect(0x5D))
            return false;
        e.status = u8();
        equipment.push_back(e);
        return expect(0xF4);
    }

    void line(int level, const std::string& name)
    {
        outline += std::string(static_cast<size_t>(2 * level), ' ') + utf8(name) + "\n";
    }
    // The -1 at the end equals no byte value, so loops that look for a tag stop and expect() fails
    // there.
    int peek() const { return at_ < b_.size() ? b_[at_] : -1; }
    // Past the end this yields 0 without moving on, so a truncated buffer is reported by the next
    // expect().
    int u8() { return at_ < b_.size() ? b_[at_++] : 0; }
    bool expect(int byte)
    {
        if (peek() != byte) {
            ADD_FAILURE() << "at " << at_ << ": expected " << byte << ", found " << peek();
            return false;
        }
        ++at_;
        return true;
    }
    std::string text()
    {
        std::string t;
        // The end of the buffer also ends the text. The position then lands one past the end,
        // which the bounds checks of peek() and u8() allow for.
        while (at_ < b_.size() && b_[at_] != 0)
            t.push_back(static_cast<char>(b_[at_++]));
        ++at_;
        return t;
    }
    float f32()
    {
        uint32_t bits = static_cast<uint32_t>(u8() | u8() << 8 | u8() << 16 | u8() << 24);
        float f;
        // Copying the bits gives the float they encode without the undefined behaviour of a
        // pointer cast.
        std::memcpy(&f, &bits, 4);
        return f;
    }

    const Bytes& b_;
    size_t at_ = 0;
};

// Compared character by character with the reader's outline: two spaces a level, a star before
// equipment, a newline after each name including the last. The order is that of the buffer.
const char* const kClaimedTree = R"(Nemocnice Třebíč
  Pavilon A
    Interna 2. patro
      Pokoj 214
        * Varná konvice
        * Lampa stolní
        * Fén Philips
      * Lednice Calex
      * Mikrovlnná trouba
    Sesterna
      * Počítač Dell
      * Tiskárna HP
  Údržba
    * Vrtačka Bosch
    * Úhlová bruska
    * Prodlužovačka 5m
Strojírny Žďár a.s.
  Hala 3
    Lakovna
      * Odsávačka
      * Ventilátor
      * Ohřívač vody
    Montáž
      Linka č. 4
        * Svářečka Kempi
        * Kompresor Atlas
        * Pájecí stanice
  Sklad nářadí
    * Aku šroubovák
    * Kabelový buben
    * Přímočará pila
  * Kompresor venku
ZŠ Šumperk
  Učebna fyziky
    * Zdroj 0-30 V
    * Projektor Epson
    * Osciloskop
  Kuchyně
    * Šlehač
    * Žehlička
    * Myčka nádobí
    * Sporák Mora
    * Rychlovarná konev
  Tělocvična
    Nářaďovna
      * Reproduktor
      * Ťukací stroj
)";

class SampleDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = sim::sampleImage();
        decode_v16 decoder(false, &image_, "");
        decoder.setDevice("KAVLO", "041234");
        // Kept rather than asserted, so that one test can judge it while the others still run.
        clean_ = decoder.decode_data();
        // Copied because the decoder ends with this function.
        buffer_.assign(decoder.data(), decoder.data() + decoder.length());
        // A fatal failure in SetUp skips the test body, so the tests can rely on a fully read
        // buffer.
        ASSERT_TRUE(reader_.read());
    }

    const Equipment& find(const std::string& name) const
    {
        for (const Equipment& e : reader_.equipment)
            if (e.name == name)
                return e;
        ADD_FAILURE() << "no equipment " << name;
        // A reference has to refer to something, so after reporting the failure the first
        // equipment is returned; the list must not be empty.
        return reader_.equipment.front();
    }

    PageStore image_;
    bool clean_ = false;
    Bytes buffer_;
    // Holds a reference to buffer_, which is still empty at this point. SetUp fills that same
    // object before reading, so the reader sees the data.
    ExportReader reader_{buffer_};
};

TEST_F(SampleDatabase, DecodesCleanlyIntoTheClaimedTree)
{
    EXPECT_TRUE(clean_);
    EXPECT_EQ(reader_.outline, kClaimedTree);
    EXPECT_EQ(reader_.equipment.size(), 30u);
    EXPECT_EQ(reader_.deepestPlace, 3);
    EXPECT_EQ(reader_.technician, "Ing. Jiří Dvořák");
    EXPECT_EQ(reader_.instrument, "KAVLO 041234");
    EXPECT_LT(image_.size(), 200u);
    for (const Equipment& e : reader_.equipment)
        EXPECT_TRUE(e.timestamp) << e.name;
}

TEST_F(SampleDatabase, HoldsEveryExportedMeasurementFormatAndCheckState)
{
    std::set<int> codes, formats, pr, zk, states;
    bool sequenceFlag = false;
    for (const Equipment& e : reader_.equipment) {
        for (const Entry& n : e.entries) {
            codes.insert(n.code);
            formats.insert(n.format);
        }
        pr.insert(e.pr);
        zk.insert(e.zk);
        // The status byte is taken apart: 0x81 gives state 1 from its low two bits and,
        // separately, the flag 0x80.
        states.insert(e.status & 3);
        sequenceFlag = sequenceFlag || (e.status & 0x80) != 0;
    }
    const std::set<int> every = {129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 147, 148};
    // Equality of sets works both ways: a code that is missing from the sample fails, and so does
    // one that is not listed.
    EXPECT_EQ(codes, every);
    EXPECT_EQ(formats, (std::set<int>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(pr, (std::set<int>{-1, 0, 1, 2})) << "-1: an equipment without measurements has no check entry";
    EXPECT_EQ(zk, (std::set<int>{-1, 0, 1, 2}));
    EXPECT_EQ(states, (std::set<int>{0, 1, 2}));
    EXPECT_TRUE(sequenceFlag);
}

TEST_F(SampleDatabase, ValuesCarryTheirScaleAndTheLimitsRecordedAfterThem)
{
    const Equipment& kettle = find("Varná konvice");
    ASSERT_EQ(kettle.entries.size(), 3u);
    EXPECT_EQ(kettle.entries[0].code, 129);
    EXPECT_FLOAT_EQ(kettle.entries[0].value, 0.12f);
    EXPECT_EQ(kettle.entries[0].format, 1);
    EXPECT_EQ(kettle.entries[0].unit, "OHM");
    EXPECT_FLOAT_EQ(kettle.entries[0].high, 0.3f);
    EXPECT_EQ(kettle.entries[1].code, 132);
    EXPECT_FLOAT_EQ(kettle.entries[1].value, 250.0f);
    EXPECT_FLOAT_EQ(kettle.entries[1].low, 1.0f) << "insulation: a minimum";
    EXPECT_EQ(kettle.entries[2].code, 135);
    EXPECT_FLOAT_EQ(kettle.entries[2].high, 3.5f);
    EXPECT_EQ(kettle.pr, 1);
    EXPECT_EQ(kettle.zk, 1);
    EXPECT_EQ(kettle.status, 0x81);
    EXPECT_EQ(kettle.stamp, sim::packTimestamp(2024, 3, 15, 9, 42, 10));

    const Equipment& compressor = find("Kompresor Atlas");
    // 65.535 is 65535 / 1000 and, below, 6553.5 is 65535 / 10: the largest 16-bit number at two
    // scales, with a different format for each.
    EXPECT_FLOAT_EQ(compressor.entries[0].value, 65.535f);
    EXPECT_EQ(compressor.entries[0].format, 2);
    EXPECT_FLOAT_EQ(compressor.entries[1].value, 6553.5f);
    EXPECT_EQ(compressor.entries[1].format, 0);

    // Limits before the measurements limit nothing; limRp 0 after them means none.
    const Equipment& saw = find("Přímočará pila");
    // Without entries the loop below would check nothing and pass.
    ASSERT_FALSE(saw.entries.empty());
    const float missing = -100000.0f;
    for (const Entry& n : saw.entries) {
        EXPECT_EQ(n.low, missing) << n.code;
        EXPECT_EQ(n.high, missing) << n.code;
    }
    const Equipment& printer = find("Tiskárna HP");
    EXPECT_TRUE(printer.entries.empty());
    EXPECT_EQ(printer.pr, -1);
    EXPECT_EQ(printer.status, 0);
}

}  // namespace
}  // namespace tessavo::simtest
