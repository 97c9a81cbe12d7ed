// Helpers of the encoder tests: an import-buffer builder, a reader of encoded
// records, a check of the image's links and a log directory.
#pragma once

#include "codec/encoder.h"
#include "codec/image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace enc {

using Bytes = std::vector<uint8_t>;
// Doubles as a number no page can have: in the logged records an unset link reads 8191, one above
// the highest page number, 8190.
constexpr int kNone = tessavo::image::kNoLink;
constexpr float kMissing = tessavo::image::kMissing;

// Builds import buffers the way the export buffer lays them out.
class Import {
public:
    // The values are ints so that hex literals, characters and uint8_t arguments mix in one brace
    // list; the cast keeps the low eight bits, so a negative char comes out as its own byte.
    Import& raw(std::initializer_list<int> values)
    {
        for (int v : values)
            bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Adds no terminator. Callers that need a closing zero add it with raw({0x00}).
    Import& text(const std::string& s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Shifts the bits out low byte first, so the buffer is little-endian on whatever host runs the
    // test: 1.0f is 0x3F800000 and goes in as 00 00 80 3F.
    Import& f32(float value)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        return *this;
    }
    // A closing byte is the opening byte with 0xF0 added: 0x01 pairs with 0xF1, 0x04 with 0xF4.
    // The builder does not check nesting, so a test may leave blocks open or close them in odd
    // places.
    Import& section() { return raw({0x01}); }
    Import& endSection() { return raw({0xF1}); }
    // The block's opening byte, then a name field: a tag, the text, a zero. The name tag differs
    // by block: 0x30 here, 0x20 for a place, 0x50 for equipment.
    Import& customer(const std::string& name) { return raw({0x02, 0x30}).text(name).raw({0x00}); }
    Import& endCustomer() { return raw({0xF2}); }
    Import& place(const std::string& name) { return raw({0x03, 0x20}).text(name).raw({0x00}); }
    Import& endPlace() { return raw({0xF3}); }
    Import& equipment(const std::string& name) { return raw({0x04, 0x50}).text(name).raw({0x00}); }
    Import& endEquipment() { return raw({0xF4}); }
    Import& timestamp(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return raw({0x5B, a, b, c, d}); }
    Import& status(uint8_t s) { return raw({0x5D, s}); }
    // A measurement entry as the export buffer writes it.
    Import& measurement(uint8_t code, float value, uint8_t format, const std::string& unit, float low, float high)
    {
        // The unit takes at most four bytes, and the zero is added only when it is shorter. "OHM"
        // goes in as three letters and a zero; a four-letter unit is followed directly by the low
        // limit.
        raw({0x5F, code}).f32(value).raw({format}).text(unit.substr(0, 4));
        if (unit.size() < 4)
            raw({0x00});
        return f32(low).f32(high);
    }
    // Shares the tag 0x5F with measurement() but carries a single state byte, so the code alone
    // tells the two forms apart. The tests use 0xB0 and 0xB1 here, and 0x81 to 0x87 for
    // measurements.
    Import& check(uint8_t code, uint8_t state) { return raw({0x5F, code, state}); }
    // Closes the customer section and adds the technician section.
    Import& technician(const std::string& name)
    {
        // The leading 0xF1 already closes the customer section, so a chain that ends in
        // technician() must not call endSection() first.
        return raw({0xF1, 0x07, 0x08, 0x72}).text(name).raw({0x00, 0xF8, 0xF7});
    }

    // The chain methods return a reference, so ending a chain in .bytes and storing it by value
    // copies the vector before the temporary builder dies. A reference bound to it would dangle.
    Bytes bytes;
};

// One page of the image, unpacked.
struct Record {
    // No byte read from a page can give -1, so a record that was not found fails a comparison with
    // a real type.
    int type = -1;
    Souradnice links;
    std::array<uint8_t, 32> bytes{};

    // Stops at a zero, after max characters or at the end of the page, whichever comes first. The
    // 0xFF padding does not stop it, so a text without its zero would show up with padding
    // attached.
    std::string textAt(int offset, int max) const
    {
        std::string s;
        for (int i = offset; i < 32 && i < offset + max && bytes[static_cast<size_t>(i)] != 0; ++i)
            s.push_back(static_cast<char>(bytes[static_cast<size_t>(i)]));
        return s;
    }
    // Copies instead of casting because fields need not be aligned. The offset may be at most 28,
    // so that four bytes remain.
    float floatAt(int offset) const
    {
        float v;
        std::memcpy(&v, &bytes[static_cast<size_t>(offset)], 4);
        return v;
    }
    // Reads in host order: on a little-endian machine the bytes 01 02 03 04 give 0x04030201.
    // Offset 9, used for the sequence mask, is unaligned, hence the copy.
    uint32_t u32At(int offset) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes[static_cast<size_t>(offset)], 4);
        return v;
    }
};

// Byte 0 is the type, the packed links start at byte 1, and the tests read the contents from byte
// 8 on. The page is copied, so the result does not depend on the store's lifetime. A missing or
// wrongly sized page records a failure but lets the test run on with a default record.
inline Record record(const PageStore& pages, int number)
{
    Record r;
    const auto it = pages.find(number);
    if (it == pages.end() || it->second.length != 32) {
        ADD_FAILURE() << "page " << number << " is missing or not 32 bytes";
        return r;
    }
    std::memcpy(r.bytes.data(), it->second.data.get(), 32);
    r.type = r.bytes[0];
    r.links = tessavo::image::unpackLinks(r.bytes.data() + 1);
    return r;
}

// Keeps the store's own order, and the tests compare the result with ascending lists. One
// comparison thus catches both a missing and a surplus page.
inline std::vector<int> pageNumbers(const PageStore& pages)
{
    std::vector<int> out;
    for (const auto& entry : pages)
        out.push_back(entry.first);
    return out;
}

// The links of an image are sound when every link names a page that is there,
// chains run both ways, every chain member names its owner as parent, and every
// record with a parent stands in that parent's child chain.
inline ::testing::AssertionResult linksAreSound(const PageStore& pages)
{
    auto present = [&](int n) { return pages.count(n) != 0; };
    // Gathers the records reached through a child chain. The last loop needs the complete set,
    // which is why it cannot be merged into this one.
    std::set<int> inChains;
    for (const auto& entry : pages) {
        const int n = entry.first;
        if (n < 0 || n > tessavo::image::kMaxPage)
            return ::testing::AssertionFailure() << "page number " << n << " cannot be linked";
        const Record r = record(pages, n);
        const int targets[4] = {r.links.next, r.links.prev, r.links.parent, r.links.child};
        // Comes before the checks below so that their lookups of this record's next, prev and
        // first child find a page.
        for (int t : targets)
            if (t != kNone && !present(t))
                return ::testing::AssertionFailure() << "record " << n << " links to absent page " << t;
        // Both directions are tested from each record. If 1 names 7 as next, 7 must name 1 as
        // prev; a link set on one side only fails here or in the check below.
        if (r.links.next != kNone && record(pages, r.links.next).links.prev != n)
            return ::testing::AssertionFailure() << "record " << n << ": next's prev does not point back";
        if (r.links.prev != kNone && record(pages, r.links.prev).links.next != n)
            return ::testing::AssertionFailure() << "record " << n << ": prev's next does not point back";
        if (r.links.child != kNone) {
            // Without this set a chain such as 3, 5, 3 would keep the loop running forever; the
            // second insert of 3 reports the cycle.
            std::set<int> seen;
            for (int c = r.links.child; c != kNone; c = record(pages, c).links.next) {
                if (!seen.insert(c).second)
                    return ::testing::AssertionFailure() << "the child chain of " << n << " has a cycle";
                const Record child = record(pages, c);
                if (child.links.parent != n)
                    return ::testing::AssertionFailure() << "record " << c << " in the chain of " << n
                                                         << " names parent " << child.links.parent;
                // Only the head needs this check, since the prev of later members is compared with
                // their neighbour's next above.
                if (c == r.links.child && child.links.prev != kNone)
                    return ::testing::AssertionFailure() << "first child " << c << " of " << n << " has a prev";
                inChains.insert(c);
            }
        }
    }
    // Records without a parent pass: record 0, the customers and the sequence records stand in no
    // child chain.
    for (const auto& entry : pages) {
        const Record r = record(pages, entry.first);
        if (r.links.parent != kNone && inChains.count(entry.first) == 0)
            return ::testing::AssertionFailure() << "record " << entry.first << " is not in its parent's chain";
    }
    return ::testing::AssertionSuccess();
}

// Does not reset the measurement accumulator; the fixture's SetUp does that once per test. An
// exception from encodeData passes through to the caller.
inline PageStore encode(const Bytes& bytes, std::vector<std::string>* warnings = nullptr, bool log = false,
                        const std::string& dir = std::string())
{
    encode_v16 encoder(log, bytes.data(), static_cast<int>(bytes.size()), dir);
    PageStore pages;
    encoder.encodeData(pages);
    // Replaces the caller's list instead of adding to it, so one vector can serve several encodes.
    if (warnings != nullptr)
        *warnings = encoder.warnings();
    return pages;
}

// A fixture with an empty accumulator and a log directory of its own.
class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessavo::codec::resetMeasurementAccumulator();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() /
              ("tessavo-enc-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string dirName() const { return dir.string(); }

    PageStore encodeLogged(const Bytes& bytes, std::vector<std::string>* warnings = nullptr)
    {
        return encode(bytes, warnings, true, dir.string());
    }
    // The texts of the log lines, without time stamp and trailing space.
    std::vector<std::string> logLines() const
    {
        // If no log was written the stream fails to open, the loop does not run and the result is
        // empty.
        std::ifstream in(dir / "comunication.log", std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // Cuts at the first " : " only, so a separator inside the text survives, as in
            // "TEMPLATE - TE : 1 ID: 0". A line without one is kept whole, and just one trailing
            // space is taken off.
            const size_t at = line.find(" : ");
            std::string text = at == std::string::npos ? line : line.substr(at + 3);
            if (!text.empty() && text.back() == ' ')
                text.pop_back();
            out.push_back(text);
        }
        return out;
    }
    // Compares whole lines, not parts of them, and reads the file anew on each call.
    size_t countLines(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& line : logLines())
            n += line == text ? 1 : 0;
        return n;
    }

    std::filesystem::path dir;
};

}  // namespace enc
